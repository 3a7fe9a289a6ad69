/*
 * Builds the `apps` event as one JSON object, copying each process's fields in catalogue order and
 * asking Meeting for its flag.
 */
#include "control/apps_event.hpp"

#include "processes/meeting.hpp"

namespace ostrel {

Event appsEvent(const std::vector<AudioProcess>& processes) {
  // An explicit array, so an empty catalogue gives [] and not null.
  Event apps = Event::array();
  for (const auto& p : processes) {
    apps.push_back({{"bundle", p.bundle},
                    {"meeting", Meeting::isMeeting(p)},
                    {"mic", p.mic},
                    {"name", p.name},
                    {"output", p.output},
                    {"pid", p.pid}});
  }
  return {{"ev", "apps"}, {"apps", std::move(apps)}};
}

}  // namespace ostrel
