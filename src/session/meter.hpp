// The level meter: every 250 ms one `level` event with the current peak
// levels of the session's two sources, read without resetting them.
#pragma once

#include <chrono>
#include <memory>

#include "event/event_sink.hpp"
#include "platform/clock.hpp"

namespace ostrel {

class Session;

// Starts firing `interval` from now, on `clock`'s timers on the shared pool,
// writing into `events`. The timer holds the session weakly: once the session
// is gone a firing writes nothing.
std::shared_ptr<platform::RepeatingTimer> startMeter(platform::Clock& clock, std::weak_ptr<Session> session,
                                                     std::chrono::nanoseconds interval, EventSinkRef events);

}  // namespace ostrel
