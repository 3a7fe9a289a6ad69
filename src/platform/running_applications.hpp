// The running applications role: display names of processes. Lookups that
// find nothing yield nothing. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;

  // The display name of the application with this pid, when both exist.
  virtual std::optional<std::string> localizedName(std::int32_t pid) = 0;
  // The display name of the first running application with this bundle
  // identifier, when there is one and it has a name.
  virtual std::optional<std::string> firstLocalizedName(const std::string& bundle) = 0;
  // The short command name of the process (at most 15 bytes on Linux).
  virtual std::optional<std::string> shortCommandName(std::int32_t pid) = 0;
};

}  // namespace ostrel::platform
