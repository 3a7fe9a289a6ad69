// `list`, `watch` and the watcher's polls. All of them run on Ear's strand,
// so their reads and writes of watching_ and lastApps_ never interleave.
#include <memory>

#include "control/apps_event.hpp"
#include "control/ear.hpp"
#include "processes/processes.hpp"

namespace ostrel {

void Ear::list() {
  // What was just reported is what a running watcher compares against, so it
  // stays silent until the catalogue changes again.
  lastApps_ = Processes::list();
  options_.events->emit(appsEvent(lastApps_));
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
    options_.events->emit(appsEvent(lastApps_));
  }
  scheduleTick();
}

void Ear::scheduleTick() {
  // The wait runs on the shared pool and holds Ear only weakly: a pending
  // poll never keeps it alive. The timer owns itself until it fires.
  auto timer = std::make_shared<asio::steady_timer>(platform::sharedPool(), options_.watchInterval);
  timer->async_wait([timer, strand = strand_, weak = weak_from_this()](const asio::error_code&) {
    // A cancelled wait counts as ended; the poll takes its turn on the strand.
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  });
}

}  // namespace ostrel
