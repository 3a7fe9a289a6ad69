/*
 * Emits level events from a repeating timer whose handler locks the session on each firing and
 * lets writeLevels() decide whether anything is written.
 */
#include "session/meter.hpp"

#include "platform/guard.hpp"
#include "session/session.hpp"

namespace ostrel {

std::shared_ptr<platform::RepeatingTimer> startMeter(platform::Clock& clock, std::weak_ptr<Session> session,
                                                     std::chrono::nanoseconds interval, EventSinkRef events) {
  auto fire = [weak = std::move(session), events = std::move(events)] {
    auto owner = weak.lock();
    if (!owner) return;
    // This callback runs while the session holds sources_, so calling stop() or writeLevels() from
    // inside it would deadlock.
    owner->writeLevels([&events](Session::Levels levels) {
      // Raw peaks, widened to double: no rounding, scaling or clamping.
      events->emit({{"ev", "level"},
                    {"mic", static_cast<double>(levels.mic)},
                    {"sys", static_cast<double>(levels.sys)}});
    });
  };
  return clock.repeat(interval, interval, platform::guard("cmd", std::move(fire)));
}

}  // namespace ostrel
