/*
 * Builds the error event, leaving out "code" when none is given, and emits it through the derived
 * sink.
 */
#include "event/event_sink.hpp"

namespace ostrel {

void EventSink::error(std::string_view where, std::string_view message, std::optional<std::int32_t> code) {
  Event event{{"ev", "error"}, {"where", where}, {"message", message}};
  if (code) event["code"] = static_cast<std::int64_t>(*code);
  emit(event);
}

}  // namespace ostrel
