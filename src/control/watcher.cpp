// `list`, `watch` and the watcher's polls. All of them run on Ear's strand,
// so their reads and writes of watching_ and lastApps_ never interleave.
#include <memory>

#include "control/apps_event.hpp"
#include "control/ear.hpp"
#include "control/wire.hpp"
#include "platform/platform.hpp"
#include "processes/processes.hpp"

namespace ostrel {

void Ear::list() {
  // What was just reported is what a running watcher compares against, so it
  // stays silent until the catalogue changes again.
  lastApps_ = Processes::list();
  Wire::emit(appsEvent(lastApps_));
}

void Ear::watch(const Command& command) {
  // A missing or non-boolean "on" switches the watcher on.
  watching_ = command.boolean("on").value_or(true);
  if (watching_) tick();
}

void Ear::tick() {
  // Switching off cancels nothing: each chain ends here, at its next poll.
  if (!watching_) return;
  auto current = Processes::list();
  // Position by position, all fields: a new order is a change too.
  if (current != lastApps_) {
    lastApps_ = std::move(current);
    Wire::emit(appsEvent(lastApps_));
  }
  scheduleTick();
}

void Ear::scheduleTick() {
  // The wait is a one-shot of the platform's clock that holds Ear only
  // weakly: a pending poll never keeps it alive. The poll itself takes its
  // turn on the strand.
  platform::current()->clock->once(options_.watchInterval, [strand = strand_, weak = weak_from_this()] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  });
}

}  // namespace ostrel
