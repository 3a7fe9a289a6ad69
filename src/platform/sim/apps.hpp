// Simulated running applications: display names and command names.
#pragma once

#include "platform/running_applications.hpp"

namespace ostrel::platform::sim {

class Apps final : public RunningApplications {
 public:
  std::optional<std::string> localizedName(std::int32_t) override { return std::nullopt; }
  std::optional<std::string> firstLocalizedName(const std::string&) override { return std::nullopt; }
  std::optional<std::string> shortCommandName(std::int32_t) override { return std::nullopt; }
};

}  // namespace ostrel::platform::sim
