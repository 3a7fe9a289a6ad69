#include "control/ear.hpp"

#include <exception>

#include <unistd.h>

#include "control/wire.hpp"
#include "platform/guard.hpp"

namespace ostrel {

Ear::Ear() : Ear(Options{}) {}

Ear::Ear(Options options)
    : options_(std::move(options)), strand_(asio::make_strand(platform::sharedPool().get_executor())) {
  // Nothing is buffered on our side (the writer is unbuffered), and static
  // destructors must not run under live pool threads.
  if (!options_.exit) options_.exit = [] { ::_exit(0); };
  // Failures caught on any thread reach the parent as `error` events.
  platform::setFailureReporter([](std::string_view where, std::string_view message) {
    Wire::error(where, message);
  });
}

Ear::~Ear() = default;

asio::awaitable<void> Ear::handle(Command command) {
  const std::string& name = command.cmd();
  if (name == "list") {
    co_await list();
  } else if (name == "watch") {
    co_await watch(std::move(command));
  } else if (name == "start") {
    co_await start(std::move(command));
  } else if (name == "stop") {
    co_await stop();
  } else if (name == "quit") {
    co_await quit();
  } else {
    Wire::error("cmd", "unknown command " + name);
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

asio::awaitable<void> Ear::quit() {
  co_await stopForQuit();
  options_.exit();
}

}  // namespace ostrel
