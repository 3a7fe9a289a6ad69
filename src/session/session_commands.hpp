// The dispatcher's session commands: `start`, `stop` and the session part of
// `quit`. Ear owns one and calls it on its strand; a session's start and stop
// block, so they run on the shared pool and the strand is free while they
// wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "event/event_sink.hpp"
#include "platform/platform.hpp"
#include "platform/pool.hpp"

namespace ostrel {

class Session;

class SessionCommands {
 public:
  using Strand = platform::PoolStrand;

  // The arguments of `start`, read once into their types by the dispatcher,
  // every default applied.
  struct StartRequest {
    std::string mode;
    std::string locale;
    // Absent when not given or when it fits no process identifier: the
    // bundle then decides.
    std::optional<std::int32_t> pid;
    std::optional<std::string> bundle;
    bool echoCancel = true;
    bool health = false;
    // Absent when not given: the session's `started` then says nothing of it.
    std::optional<std::vector<std::string>> vocabulary;
  };

  // Sessions run on `platform`.
  SessionCommands(std::shared_ptr<platform::Platform> platform, Strand strand, EventSinkRef events,
                  std::chrono::nanoseconds meterInterval);
  ~SessionCommands();

  SessionCommands(const SessionCommands&) = delete;
  SessionCommands& operator=(const SessionCommands&) = delete;

  // Each completes when its session work is done, waits included. Run on the
  // strand.
  asio::awaitable<void> start(StartRequest request);
  asio::awaitable<void> stop();
  // The first step of `quit`: a start under way gives up, and starts still
  // waiting open nothing; each of them is still answered with `stopped`.
  void beginQuit();
  // The last step of `quit`: waits for the session commands before it, then
  // stops the running session.
  asio::awaitable<void> stopForQuit();

 private:
  // The session slot: `start`, `stop` and the session part of `quit` take it
  // in arrival order and hold it across their waits, so two overlapping
  // starts never leave two sessions running and no session is stopped twice.
  // Other commands and watcher polls go on meanwhile.
  class Slot;
  asio::awaitable<Slot> takeSlot();
  void handOnSlot();
  // The answer of a stop or start that had no session to end.
  void writeStoppedNone();
  bool slotTaken_ = false;
  bool quitting_ = false;  // a quit has begun: no start opens anything
  std::deque<std::shared_ptr<asio::steady_timer>> slotWaiters_;

  std::shared_ptr<platform::Platform> platform_;
  Strand strand_;
  EventSinkRef events_;
  std::chrono::nanoseconds meterInterval_;
  std::shared_ptr<Session> session_;
};

}  // namespace ostrel
