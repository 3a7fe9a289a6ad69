#include "control/watcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "control/apps_event.hpp"
#include "platform/await.hpp"
#include "platform/guard.hpp"
#include "platform/platform.hpp"
#include "processes/processes.hpp"

namespace ostrel {

Watcher::Watcher(std::shared_ptr<platform::Platform> platform, Strand strand, std::chrono::nanoseconds interval,
                 EventSinkRef events)
    : platform_(std::move(platform)), strand_(std::move(strand)), interval_(interval), events_(std::move(events)) {}

asio::awaitable<std::optional<std::vector<AudioProcess>>> Watcher::readCatalogue(
    std::optional<std::uint64_t> epoch) {
  auto read = [current = epoch_, epoch, platform = platform_]() -> std::optional<std::vector<AudioProcess>> {
    if (epoch && *epoch != current->load()) return std::nullopt;
    return Processes::list(*platform);
  };
  co_return co_await onPool(read);
}

struct Watcher::SharedRead {
  explicit SharedRead(const Strand& strand) : done(strand, asio::steady_timer::time_point::max()) {}
  // Never expires: cancelling it wakes every list that waits on it.
  asio::steady_timer done;
  std::optional<std::vector<AudioProcess>> apps;
  std::exception_ptr failure;
};

asio::awaitable<void> Watcher::list() {
  std::shared_ptr<SharedRead> read;
  if (!listRead_) {
    read = listRead_ = std::make_shared<SharedRead>(strand_);
    // Spawned, not awaited here: the reads go on for the lists that gather
    // behind this one after its own answer is written.
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), read]() -> asio::awaitable<void> {
          try {
            co_await self->runListReads(read);
          } catch (...) {
            platform::reportCurrentException("cmd");
          }
        },
        asio::detached);
  } else {
    if (!nextListRead_) nextListRead_ = std::make_shared<SharedRead>(strand_);
    read = nextListRead_;
  }
  // The read hands its result over before it cancels the wait, and both
  // happen on the strand: no list can miss it.
  asio::error_code woken;
  co_await read->done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  if (read->failure) std::rethrow_exception(read->failure);
  // What was just reported is what a running watcher compares against, so it
  // stays silent until the catalogue changes again.
  lastApps_ = *read->apps;
  events_->emit(appsEvent(lastApps_));
}

asio::awaitable<void> Watcher::runListReads(std::shared_ptr<SharedRead> first) {
  for (auto read = std::move(first); read;) {
    try {
      read->apps = co_await readCatalogue();
    } catch (...) {
      read->failure = std::current_exception();
    }
    read->done.cancel();
    listRead_ = std::exchange(nextListRead_, nullptr);
    read = listRead_;
  }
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
  platform_->clock->once(interval_, [strand = strand_, weak = weak_from_this(), epoch] {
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
