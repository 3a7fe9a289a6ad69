// `list`, `watch` and the watcher's polls. Ear owns one and calls it on its
// strand, where every poll runs too, so reads and writes of the watcher's
// state never interleave. The catalogue itself is read on the shared pool:
// reading it may wait on the sound server, and other commands go on
// meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "event/event_sink.hpp"
#include "platform/platform.hpp"
#include "platform/pool.hpp"
#include "processes/audio_process.hpp"

namespace ostrel {

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  using Strand = platform::PoolStrand;

  // Reads `platform`'s catalogue; polls every `interval` of its clock while
  // watching.
  Watcher(std::shared_ptr<platform::Platform> platform, Strand strand, std::chrono::nanoseconds interval,
          EventSinkRef events);

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Writes the whole catalogue. Completes once it is written. Lists that
  // come while a read for lists is under way share the one read after it:
  // none sees a catalogue read before it came, and a flood of lists costs a
  // few reads, not one each. Each still writes its own `apps` event.
  asio::awaitable<void> list();
  // Switched on, polls at once and then every interval, writing the
  // catalogue whenever it differs from what was written last; each call
  // starts a chain of its own. Switched off, every chain ends at its next
  // poll. Completes after the first poll.
  asio::awaitable<void> watch(bool on);

 private:
  // One poll of the chain started while the epoch was `epoch`.
  asio::awaitable<void> tick(std::uint64_t epoch);
  // Arms the chain's next poll; the timer holds the watcher only weakly, so
  // a pending poll never keeps it (or its owner) alive.
  void scheduleTick(std::uint64_t epoch);
  // With an epoch, nothing is read (and nothing comes back) once the watcher
  // was switched off after that epoch began.
  asio::awaitable<std::optional<std::vector<AudioProcess>>> readCatalogue(
      std::optional<std::uint64_t> epoch = std::nullopt);

  // One catalogue read shared by the lists that wait for it.
  struct SharedRead;
  // Runs `first`, then the read gathered meanwhile, and so on, until no list
  // waits any more.
  asio::awaitable<void> runListReads(std::shared_ptr<SharedRead> first);

  const std::shared_ptr<platform::Platform> platform_;
  Strand strand_;
  const std::chrono::nanoseconds interval_;
  const EventSinkRef events_;

  bool watching_ = false;
  // Counts the switches off. A chain of polls belongs to the epoch it began
  // in and ends once that is over, even when a poll's read was under way on
  // the pool at the switch. Shared with the reads, which check it there.
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // What was written last, which a poll compares against.
  std::vector<AudioProcess> lastApps_;

  // The lists' read under way, and the one that gathers the lists coming
  // meanwhile; both absent when no list waits.
  std::shared_ptr<SharedRead> listRead_;
  std::shared_ptr<SharedRead> nextListRead_;
};

}  // namespace ostrel
