// The command dispatcher. Ear runs one operation at a time on a serial
// executor of its own (a strand of the shared pool). A branch that awaits work
// running on the pool (a session's start or stop) releases the strand while it
// waits, so other commands and watcher polls are taken up in the meantime.
//
// The branches live beside the state they own: the routing and `quit` in
// ear.cpp, `list`/`watch`/tick in watcher.cpp, `start`/`stop` and the session
// part of `quit` in session/session_commands.cpp.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "control/command.hpp"
#include "platform/pool.hpp"
#include "processes/audio_process.hpp"

namespace ostrel {

class Session;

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
  asio::awaitable<void> quit();

  // watcher.cpp
  void list();
  void watch(const Command& command);
  void tick();
  void scheduleTick();

  // session/session_commands.cpp
  asio::awaitable<void> start(Command command);
  asio::awaitable<void> stop();
  asio::awaitable<void> stopForQuit();

  // The session slot: `start`, `stop` and the session part of `quit` take it
  // in arrival order and hold it across their waits, so two overlapping
  // starts never leave two sessions running and no session is stopped twice.
  // Other commands and watcher polls go on meanwhile.
  class SessionSlot;
  asio::awaitable<SessionSlot> takeSessionSlot();
  void handOnSessionSlot();
  bool sessionSlotTaken_ = false;
  bool quitting_ = false;  // a quit has begun: no start opens anything
  std::deque<std::shared_ptr<asio::steady_timer>> sessionSlotWaiters_;

  Options options_;
  Strand strand_;

  std::shared_ptr<Session> session_;
  bool watching_ = false;
  std::vector<AudioProcess> lastApps_;
};

}  // namespace ostrel
