// The command dispatcher. Ear runs one operation at a time on a serial
// executor of its own (a strand of the shared pool). A branch that awaits work
// running on the pool (a session's start or stop) releases the strand while it
// waits, so other commands and watcher polls are taken up in the meantime.
//
// Commands are taken up in the order they come. `quit` (and the end of input,
// which is one) first waits for every command taken up before it to finish: a
// command that was read is owed its answer. It gives up only when none of
// them has finished for a while, so a stuck command cannot hold the process.
//
// The branches live beside the state they own: the routing and `quit` here;
// `list` and `watch` are the Watcher's, and `start`/`stop` and the session
// part of `quit` are SessionCommands'. Ear owns both.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <set>

#include "control/command.hpp"
#include "control/watcher.hpp"
#include "event/event_sink.hpp"
#include "platform/platform.hpp"
#include "platform/pool.hpp"
#include "session/session_commands.hpp"

namespace ostrel {

class Ear : public std::enable_shared_from_this<Ear> {
 public:
  using Strand = platform::PoolStrand;

  struct Options {
    // What the dispatcher, its watcher and its sessions run on; the real
    // backends this build has when empty.
    std::shared_ptr<platform::Platform> platform;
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
    // How long `quit` goes on waiting, on the platform's clock, when none of
    // the commands taken up before it finishes. Counted again from each one
    // that does: a slow machine answering a flood of lists is not cut short,
    // while a command that never ends (a download, a sound server that does
    // not answer) holds the process this long after the last answer.
    std::chrono::nanoseconds quitGrace = std::chrono::seconds(2);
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
  static Options withDefaults(Options options);
  // `number` is the quit's own place in the order commands were taken up.
  asio::awaitable<void> quit(std::uint64_t number);
  // Completes once no command taken up before `number` is unfinished, or
  // once the quit grace is over.
  asio::awaitable<void> awaitEarlier(std::uint64_t number);
  // Ends the grace `delay` from now unless an awaited command finishes in
  // the meantime; then it waits a whole grace from that finish.
  void armGrace(platform::Clock::Duration delay);

  // Marks a command unfinished from when it is taken up until its branch is
  // done, however it ends.
  class InProgress;

  Options options_;
  // The strand everything of Ear runs on, as a queue the clock can fire on:
  // the grace's deadline is read and re-armed within one firing, so the
  // next deadline is always counted from the instant that firing was due.
  platform::SerialQueue queue_;
  Strand strand_;
  SessionCommands sessions_;

  std::shared_ptr<Watcher> watcher_;

  // All on the strand. Commands are numbered as they are taken up.
  std::uint64_t takenUp_ = 0;
  std::set<std::uint64_t> unfinished_;
  // Woken (cancelled) whenever a command finishes or the grace ends.
  asio::steady_timer finished_;
  bool graceOver_ = false;
  // Commands numbered below this are awaited by a quit (0 while no quit
  // waits: a waiting quit always has an earlier command); when the last of
  // them finished, or when the first quit began to wait.
  std::uint64_t awaitedBelow_ = 0;
  platform::Clock::Duration lastAnswer_{};
};

}  // namespace ostrel
