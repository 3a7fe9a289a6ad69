// The event type and the sink that components write their events into.
//
// A component that reports something (a transcription line, download
// progress, a session's start and end, a level) is handed a sink when it is
// made and writes there; the process hands every component the one line
// writer, and tests hand in a sink of their own to read what was written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel {

// A flat JSON object with string keys; nlohmann's object keeps keys in byte
// order, which is the order the line format wants.
using Event = nlohmann::json;

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Takes one event. Safe from any thread; never throws and never reports
  // failure: a component's work does not depend on its events being read.
  virtual void emit(const Event& event) = 0;

  // {"ev":"error","where":…,"message":…} plus "code" when given.
  void error(std::string_view where, std::string_view message,
             std::optional<std::int32_t> code = std::nullopt);
};

// Sinks are shared: a component's threads may outlive the call that made it.
using EventSinkRef = std::shared_ptr<EventSink>;

}  // namespace ostrel
