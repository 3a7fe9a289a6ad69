// The command dispatcher. Ear runs one operation at a time on a serial
// executor of its own (a strand of the shared pool). A branch that awaits work
// running on the pool (a session's start or stop) releases the strand while it
// waits, so other commands and watcher polls are taken up in the meantime.
//
// The branches live beside the state they own: the routing and `quit` in
// ear.cpp, `list`/`watch`/tick in watcher.cpp; `start`/`stop` and the session
// part of `quit` are SessionCommands', which Ear owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "control/command.hpp"
#include "event/event_sink.hpp"
#include "platform/pool.hpp"
#include "processes/audio_process.hpp"
#include "session/session_commands.hpp"

namespace ostrel {

class Ear : public std::enable_shared_from_this<Ear> {
 public:
  using Strand = asio::strand<asio::thread_pool::executor_type>;

  struct Options {
    // Between two watcher polls of one chain.
    std::chrono::nanoseconds watchInterval = std::chrono::seconds(2);
    // Ends the process after `quit`; the default flushes nothing (the writer
    // has no buffer) and calls _exit(0). Tests replace it.
    std::function<void()> exit;
    // Between two `level` events of a session.
    std::chrono::nanoseconds meterInterval = std::chrono::milliseconds(250);
    // Where every event of the dispatcher and its sessions goes; the line
    // writer when empty.
    EventSinkRef events;
  };

  Ear();
  explicit Ear(Options options);
  ~Ear();

  // Carries out one command; completes when its branch is done, waits
  // included. Runs on the strand.
  asio::awaitable<void> handle(Command command);
  // Hands `command` to handle() in a task of its own; does not wait.
  void post(Command command);

  Strand& strand() { return strand_; }

 private:
  // ear.cpp
  static Options withDefaults(Options options);
  asio::awaitable<void> quit();

  // watcher.cpp
  asio::awaitable<void> list();
  asio::awaitable<void> watch(Command command);
  // One poll of the chain started while the watcher's epoch was `epoch`.
  asio::awaitable<void> tick(std::uint64_t epoch);
  void scheduleTick(std::uint64_t epoch);
  // The catalogue, read on the shared pool: reading it may wait on the sound
  // server, and the strand stays free for `stop` and `quit` meanwhile. With
  // an epoch, nothing is read (and nothing comes back) once the watcher was
  // switched off after that epoch began.
  asio::awaitable<std::optional<std::vector<AudioProcess>>> readCatalogue(
      std::optional<std::uint64_t> epoch = std::nullopt);

  Options options_;
  Strand strand_;
  SessionCommands sessions_;

  bool watching_ = false;
  // Counts the switches off. A chain of polls belongs to the epoch it began
  // in and ends once that is over, even when a poll's read was under way on
  // the pool at the switch. Shared with the reads, which check it there.
  std::shared_ptr<std::atomic<std::uint64_t>> watchEpoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<AudioProcess> lastApps_;
};

}  // namespace ostrel
