// Time as the platform provides it: a monotonic now() for elapsed time, and
// timers for everything that waits (the meter, the watcher's polls, the
// tap's drain, the download reporter, deadlines). The real clock follows
// steady time on the shared pool; the simulated one moves only when a test
// advances it, so no test waits on real time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/runtime.hpp"

namespace ostrel::platform {

// A one-shot firing. cancel() keeps a firing that has not started from
// starting; one already running finishes. It never waits. Dropping the handle
// cancels nothing: a firing nobody keeps a handle on still comes, like work
// posted to the pool.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

// A firing at a fixed rate. cancel() stops further firings from starting; a
// firing already running finishes. It never waits. Dropping the last
// reference cancels too, so a repeating timer never outlives its owner.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // Time since an origin fixed for the clock's life; never goes back.
  virtual Duration now() const = 0;

  // Runs `handler` once, `delay` from now, on `queue` when given (the timer
  // keeps the queue alive), else on the shared pool.
  virtual std::shared_ptr<Timer> once(Duration delay, std::function<void()> handler,
                                      const SerialQueue* queue = nullptr) = 0;

  // Fires `handler` at now + `first` and then every `interval` at a fixed
  // rate: each deadline lies a whole interval after the one before, so the
  // time a firing takes never shifts the later ones. Runs on `queue` when
  // given, else on the shared pool; never two firings at once. Firings that
  // real time has already passed (the pool was busy) are skipped, never run
  // back to back.
  virtual std::shared_ptr<RepeatingTimer> repeat(Duration first, Duration interval,
                                                 std::function<void()> handler,
                                                 const SerialQueue* queue = nullptr) = 0;
};

// The real clock: steady time, timers on the shared pool. One for the whole
// process.
std::shared_ptr<Clock> steadyClock();

}  // namespace ostrel::platform
