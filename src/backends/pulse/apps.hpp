// The running applications role over the sound server: an application's
// display name is its clients' application.name; the short command name comes
// from /proc. Callable from any thread but the main-loop thread.
#pragma once

#include "backends/pulse/connection.hpp"
#include "platform/running_applications.hpp"

namespace ostrel::platform::pulse {

class Apps final : public RunningApplications {
 public:
  explicit Apps(Connection& conn) : conn_(conn) {}

  std::optional<std::string> localizedName(std::int32_t pid) override;
  std::optional<std::string> firstLocalizedName(const std::string& bundle) override;
  std::optional<std::string> shortCommandName(std::int32_t pid) override;

 private:
  Connection& conn_;
};

// The kernel's short command name of a process, read from `procRoot`/PID/comm.
std::optional<std::string> readCommandName(std::int32_t pid, const std::string& procRoot = "/proc");

}  // namespace ostrel::platform::pulse
