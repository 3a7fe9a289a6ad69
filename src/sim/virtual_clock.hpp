// The simulated clock: time stands still until a test advances it, and then
// every timer due on the way fires in deadline order, each at its own time.
// Runs are therefore exact and repeatable: a 250 ms meter fires exactly four
// times in advance(1s), and never once in advance(249ms).
//
// Threads: any thread may read now() and schedule or cancel timers; advance()
// comes from a test thread (never from a handler, nor from work on a queue a
// timer uses), one call at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.hpp"

namespace ostrel::platform::sim {

class VirtualClock final : public Clock {
 public:
  Duration now() const override;
  std::shared_ptr<Timer> once(Duration delay, std::function<void()> handler,
                              const SerialQueue* queue = nullptr) override;
  std::shared_ptr<RepeatingTimer> repeat(Duration first, Duration interval, std::function<void()> handler,
                                         const SerialQueue* queue = nullptr) override;

  // Moves time forward by `step`, firing every timer that falls due within
  // it, earliest deadline first (ties in the order they were scheduled).
  // Inside a handler now() reads that firing's deadline. A handler with a
  // queue runs on it and is awaited; one without runs on the calling thread.
  // Timers a handler schedules fire within the same call when they fall due
  // within it. Returns once every firing has finished.
  void advance(Duration step);

  // Timers still to fire: neither cancelled nor, for one-shots, fired.
  std::size_t pending() const;
  // Waits until at least `count` timers are pending, for a test that must
  // know a component has armed its timer before advancing; false after
  // `limit` of real time (a safety net against a hang, not a timing
  // assumption).
  bool waitForPending(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Entry;

 private:
  using Key = std::pair<Duration, std::uint64_t>;

  void schedule(Duration due, std::shared_ptr<Entry> entry);
  // Takes the earliest timer due at or before `limit` out of the schedule
  // and moves now to its deadline.
  std::shared_ptr<Entry> takeDue(Duration limit);
  void fire(const std::shared_ptr<Entry>& entry);

  std::size_t pendingLocked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable scheduled_;
  std::mutex advancing_;  // one advance() at a time
  Duration now_{0};
  std::uint64_t sequence_ = 0;
  std::map<Key, std::shared_ptr<Entry>> due_;
};

}  // namespace ostrel::platform::sim
