/*
 * Keeps two independent tables under one lock: applications in launch order, and command names by
 * pid. Ending an application leaves its command name in place, so shortCommandName() still answers
 * for that pid until setCommand() clears it.
 */
#include "sim/apps.hpp"

namespace ostrel::platform::sim {

void Apps::launch(Application application) {
  std::lock_guard lock(mutex_);
  applications_.push_back(std::move(application));
}

void Apps::terminate(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(applications_, [pid](const Application& a) { return a.pid == pid; });
}

void Apps::setCommand(std::int32_t pid, std::optional<std::string> command) {
  std::lock_guard lock(mutex_);
  if (command)
    commands_[pid] = std::move(*command);
  else
    commands_.erase(pid);
}

std::optional<std::string> Apps::localizedName(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // The earliest launch with this pid decides. An application without a name gives the same empty
  // answer as an unknown pid.
  for (const auto& a : applications_)
    if (a.pid == pid) return a.name;
  return std::nullopt;
}

std::optional<std::string> Apps::firstLocalizedName(const std::string& bundle) {
  std::lock_guard lock(mutex_);
  // Only the first application with this identifier counts, named or not.
  for (const auto& a : applications_)
    if (a.bundle == bundle) return a.name;
  return std::nullopt;
}

std::optional<std::string> Apps::shortCommandName(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = commands_.find(pid);
  if (it == commands_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ostrel::platform::sim
