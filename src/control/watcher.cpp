// `list`, `watch` and the watcher's polls. All of them run on Ear's strand,
// so their reads and writes of watching_ and lastApps_ never interleave; the
// catalogue itself is read on the shared pool, and other commands go on while
// a read waits.
#include <memory>

#include "control/apps_event.hpp"
#include "platform/await.hpp"
#include "control/ear.hpp"
#include "platform/guard.hpp"
#include "platform/platform.hpp"
#include "processes/processes.hpp"

namespace ostrel {

asio::awaitable<std::optional<std::vector<AudioProcess>>> Ear::readCatalogue(
    std::optional<std::uint64_t> epoch) {
  auto read = [current = watchEpoch_, epoch]() -> std::optional<std::vector<AudioProcess>> {
    if (epoch && *epoch != current->load()) return std::nullopt;
    return Processes::list();
  };
  co_return co_await onPool(read);
}

asio::awaitable<void> Ear::list() {
  auto current = co_await readCatalogue();
  // What was just reported is what a running watcher compares against, so it
  // stays silent until the catalogue changes again.
  lastApps_ = std::move(*current);
  options_.events->emit(appsEvent(lastApps_));
}

asio::awaitable<void> Ear::watch(Command command) {
  // A missing or non-boolean "on" switches the watcher on.
  watching_ = command.boolean("on").value_or(true);
  if (!watching_) {
    ++*watchEpoch_;
    co_return;
  }
  co_await tick(watchEpoch_->load());
}

asio::awaitable<void> Ear::tick(std::uint64_t epoch) {
  // Switching off cancels nothing: each chain ends here, at its next poll.
  if (!watching_ || epoch != watchEpoch_->load()) co_return;
  std::optional<std::vector<AudioProcess>> current;
  try {
    current = co_await readCatalogue(epoch);
  } catch (...) {
    // A failed read is reported and does not end the chain.
    platform::reportCurrentException("cmd");
    scheduleTick(epoch);
    co_return;
  }
  // Switched off while the read was under way: the chain ends here.
  if (!current || !watching_ || epoch != watchEpoch_->load()) co_return;
  // Position by position, all fields: a new order is a change too.
  if (*current != lastApps_) {
    lastApps_ = std::move(*current);
    options_.events->emit(appsEvent(lastApps_));
  }
  scheduleTick(epoch);
}

void Ear::scheduleTick(std::uint64_t epoch) {
  // The wait is a one-shot of the platform's clock that holds Ear only
  // weakly: a pending poll never keeps it alive. The poll itself takes its
  // turn on the strand.
  platform::current()->clock->once(options_.watchInterval, [strand = strand_, weak = weak_from_this(), epoch] {
    auto self = weak.lock();
    if (!self) return;
    asio::co_spawn(
        strand,
        [self, epoch]() -> asio::awaitable<void> {
          try {
            co_await self->tick(epoch);
          } catch (...) {
            platform::reportCurrentException("cmd");
          }
        },
        asio::detached);
  });
}

}  // namespace ostrel
