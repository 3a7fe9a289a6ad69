#include "session/meter.hpp"

#include "control/wire.hpp"
#include "session/session.hpp"

namespace ostrel {

std::shared_ptr<platform::RepeatingTimer> startMeter(platform::Clock& clock, std::weak_ptr<Session> session,
                                                     std::chrono::nanoseconds interval) {
  return clock.repeat(interval, interval, [weak = std::move(session)] {
    auto owner = weak.lock();
    if (!owner) return;
    owner->writeLevels([](Session::Levels levels) {
      // Raw peaks, widened to double: no rounding, scaling or clamping.
      Wire::emit({{"ev", "level"},
                  {"mic", static_cast<double>(levels.mic)},
                  {"sys", static_cast<double>(levels.sys)}});
    });
  });
}

}  // namespace ostrel
