#include "control/ear.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include <unistd.h>

#include "control/wire.hpp"
#include "platform/guard.hpp"
#include "platform/platform.hpp"
#include "session/locale.hpp"
#include "session/session.hpp"
#include "session/session_commands.hpp"

namespace ostrel {

namespace {

// `start`'s arguments, read leniently in this one place: a member missing or
// of another type takes its default, and a pid that fits no process
// identifier names no process.
SessionCommands::StartRequest startRequest(const Command& command) {
  SessionCommands::StartRequest request;
  request.mode = command.string("mode").value_or(Session::kMeetingMode);
  request.locale = command.string("locale").value_or(currentLocaleIdentifier());
  if (const auto pid = command.int64("pid");
      pid && *pid >= std::numeric_limits<std::int32_t>::min() && *pid <= std::numeric_limits<std::int32_t>::max()) {
    request.pid = static_cast<std::int32_t>(*pid);
  }
  request.bundle = command.string("bundle");
  request.echoCancel = command.boolean("echoCancel").value_or(true);
  request.health = command.boolean("health").value_or(false);
  request.vocabulary = command.strings("vocabulary");
  return request;
}

}  // namespace

Ear::Ear() : Ear(Options{}) {}

Ear::Ear(Options options)
    : options_(withDefaults(std::move(options))),
      strand_(queue_.impl().strand),
      sessions_(options_.platform, strand_, options_.events, options_.meterInterval),
      watcher_(std::make_shared<Watcher>(options_.platform, strand_, options_.watchInterval, options_.events)),
      finished_(strand_, asio::steady_timer::time_point::max()) {}

Ear::Options Ear::withDefaults(Options options) {
  // Nothing is buffered on our side (the writer is unbuffered), and static
  // destructors must not run under live pool threads.
  if (!options.exit) options.exit = [] { ::_exit(0); };
  if (!options.events) options.events = std::make_shared<LineWriter>();
  if (!options.platform) options.platform = platform::makeDefault();
  return options;
}

Ear::~Ear() = default;

class Ear::InProgress {
 public:
  explicit InProgress(Ear& ear) : ear_(ear), number_(ear.takenUp_++) { ear_.unfinished_.insert(number_); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  ~InProgress() {
    ear_.unfinished_.erase(number_);
    if (number_ < ear_.awaitedBelow_) ear_.lastAnswer_ = ear_.options_.platform->clock->now();
    ear_.finished_.cancel();
  }
  std::uint64_t number() const { return number_; }

 private:
  Ear& ear_;
  const std::uint64_t number_;
};

asio::awaitable<void> Ear::handle(Command command) {
  const InProgress progress(*this);
  const std::string& name = command.cmd();
  if (name == "list") {
    co_await watcher_->list();
  } else if (name == "watch") {
    // A missing or non-boolean "on" switches the watcher on.
    co_await watcher_->watch(command.boolean("on").value_or(true));
  } else if (name == "start") {
    // Named first: g++ 12 destroys a braced temporary inside co_await twice.
    SessionCommands::StartRequest request = startRequest(command);
    co_await sessions_.start(std::move(request));
  } else if (name == "stop") {
    co_await sessions_.stop();
  } else if (name == "quit") {
    co_await quit(progress.number());
  } else {
    options_.events->error("cmd", "unknown command " + name);
  }
}

void Ear::post(Command command) {
  // The callable form keeps the lambda, and so its captures, alive in the
  // spawned frame for the whole operation.
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), command = std::move(command)]() mutable -> asio::awaitable<void> {
        // Exceptions end here, as an event, so no failure leaves the
        // dispatcher or ends the process.
        try {
          co_await self->handle(std::move(command));
        } catch (...) {
          platform::reportCurrentException("cmd");
        }
      },
      asio::detached);
}

asio::awaitable<void> Ear::quit(std::uint64_t number) {
  // A start still under way gives up (a model download could outlast any
  // grace); it and the starts behind it are answered with `stopped`.
  sessions_.beginQuit();
  co_await awaitEarlier(number);
  co_await sessions_.stopForQuit();
  options_.exit();
}

asio::awaitable<void> Ear::awaitEarlier(std::uint64_t number) {
  const auto earlierUnfinished = [this, number] { return !unfinished_.empty() && *unfinished_.begin() < number; };
  if (!earlierUnfinished()) co_return;
  // The first quit to wait starts the grace; a later one shares it.
  const bool first = awaitedBelow_ == 0;
  awaitedBelow_ = std::max(awaitedBelow_, number);
  if (first) {
    lastAnswer_ = options_.platform->clock->now();
    armGrace(options_.quitGrace);
  }
  while (earlierUnfinished() && !graceOver_) {
    // Never expires; each wake-up is a cancel, after which the timer can be
    // waited on again.
    asio::error_code woken;
    co_await finished_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

void Ear::armGrace(platform::Clock::Duration delay) {
  // Holds Ear weakly: a pending deadline keeps nothing alive. One timer at a
  // time: each firing either ends the grace or arms the next. It fires on
  // the strand itself rather than posting to it, so the quiet time it reads
  // and the delay it arms count from the same now().
  auto fired = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    const auto quiet = self->options_.platform->clock->now() - self->lastAnswer_;
    if (quiet < self->options_.quitGrace) {
      self->armGrace(self->options_.quitGrace - quiet);
      return;
    }
    self->graceOver_ = true;
    self->finished_.cancel();
  };
  options_.platform->clock->once(delay, platform::guard("cmd", std::move(fired)), &queue_);
}

}  // namespace ostrel
