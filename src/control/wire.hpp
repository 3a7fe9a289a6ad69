// The event writer: the only writer of standard output.
//
// Every event from every thread goes through Wire::emit, which serialises the
// event outside the lock and writes it as one whole line under one
// process-wide lock (two writes: the JSON bytes, then the line feed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "event/event_sink.hpp"

namespace ostrel {

class Wire {
 public:
  // Writes one event line. An event that is not a valid JSON object (a NaN or
  // infinite double anywhere in it) is dropped whole. Never reports failure.
  static void emit(const Event& event);
  // {"ev":"error","where":…,"message":…} plus "code" when given.
  static void error(std::string_view where, std::string_view message,
                    std::optional<std::int32_t> code = std::nullopt);

  // The exact JSON text of one event (no line feed), or nothing when the
  // event cannot be written: compact, keys sorted by byte order, "/" escaped
  // as "\/", non-ASCII as raw UTF-8, control characters escaped.
  static std::optional<std::string> serialize(const Event& event);

  // Where finished lines go. The default writes to file descriptor 1. A sink
  // is called under the writer's lock with the JSON bytes and then with the
  // line feed, so it sees lines whole and in order. For tests and tools that
  // host the system in-process; nullptr restores the default.
  using Sink = std::function<void(std::string_view bytes)>;
  static void setSink(Sink sink);
};

// The event sink of the process: what it takes goes out through Wire.
class LineWriter final : public EventSink {
 public:
  void emit(const Event& event) override { Wire::emit(event); }
};

}  // namespace ostrel
