// Simulated running applications: display names by pid and by bundle
// identifier, and short command names.
//
// A test launches applications (pid, bundle identifier, display name or none)
// and sets command names, at any time from any thread; every call takes the
// lock. Deterministic: a lookup by bundle identifier takes the first
// application launched with it, as a system's list of running applications
// would hand it out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/running_applications.hpp"

namespace ostrel::platform::sim {

class Apps final : public RunningApplications {
 public:
  struct Application {
    std::int32_t pid = 0;
    std::string bundle;
    std::optional<std::string> name;  // nothing: the application has no display name
  };

  void launch(Application application);
  // Ends every application with this pid.
  void terminate(std::int32_t pid);
  // The short command name of `pid`; nothing: the lookup fails.
  void setCommand(std::int32_t pid, std::optional<std::string> command);

  std::optional<std::string> localizedName(std::int32_t pid) override;
  std::optional<std::string> firstLocalizedName(const std::string& bundle) override;
  std::optional<std::string> shortCommandName(std::int32_t pid) override;

 private:
  std::mutex mutex_;
  std::vector<Application> applications_;  // in launch order
  std::map<std::int32_t, std::string> commands_;
};

}  // namespace ostrel::platform::sim
