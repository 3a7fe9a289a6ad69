#include "control/watcher.hpp"

#include <memory>

#include "control/apps_event.hpp"
#include "platform/await.hpp"
#include "platform/guard.hpp"
#include "platform/platform.hpp"
#include "processes/processes.hpp"

namespace ostrel {

Watcher::Watcher(Strand strand, std::chrono::nanoseconds interval, EventSinkRef events)
    : strand_(std::move(strand)), interval_(interval), events_(std::move(events)) {}

asio::awaitable<std::optional<std::vector<AudioProcess>>> Watcher::readCatalogue(
    std::optional<std::uint64_t> epoch) {
  auto read = [current = epoch_, epoch]() -> std::optional<std::vector<AudioProcess>> {
    if (epoch && *epoch != current->load()) return std::nullopt;
    return Processes::list();
  };
  co_return co_await onPool(read);
}

asio::awaitable<void> Watcher::list() {
  auto current = co_await readCatalogue();
  // What was just reported is what a running watcher compares against, so it
  // stays silent until the catalogue changes again.
  lastApps_ = std::move(*current);
  events_->emit(appsEvent(lastApps_));
}

asio::awaitable<void> Watcher::watch(bool on) {
  watching_ = on;
  if (!watching_) {
    ++*epoch_;
    co_return;
  }
  co_await tick(epoch_->load());
}

asio::awaitable<void> Watcher::tick(std::uint64_t epoch) {
  // Switching off cancels nothing: each chain ends here, at its next poll.
  if (!watching_ || epoch != epoch_->load()) co_return;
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
  if (!current || !watching_ || epoch != epoch_->load()) co_return;
  // Position by position, all fields: a new order is a change too.
  if (*current != lastApps_) {
    lastApps_ = std::move(*current);
    events_->emit(appsEvent(lastApps_));
  }
  scheduleTick(epoch);
}

void Watcher::scheduleTick(std::uint64_t epoch) {
  // A one-shot of the platform's clock; the poll itself takes its turn on the
  // strand.
  platform::current()->clock->once(interval_, [strand = strand_, weak = weak_from_this(), epoch] {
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
