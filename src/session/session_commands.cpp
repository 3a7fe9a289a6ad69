// Interim: replaced by the session commands.
#include "control/ear.hpp"
#include "control/wire.hpp"

namespace ostrel {

class Session {};

asio::awaitable<void> Ear::start(Command) {
  Wire::error("cmd", "start is not available in this build");
  co_return;
}

asio::awaitable<void> Ear::stop() {
  Wire::emit({{"ev", "stopped"}, {"seconds", 0}});
  co_return;
}

asio::awaitable<void> Ear::stopForQuit() { co_return; }

}  // namespace ostrel
