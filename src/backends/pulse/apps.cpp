/*
 * Answers name lookups from two sources: the connection's process model, read under its lock once
 * the connection is ready, and the kernel's comm file, which needs neither.
 */
#include "backends/pulse/apps.hpp"

#include <fstream>

#include "backends/pulse/connection.hpp"

namespace ostrel::platform::pulse {

std::optional<std::string> Apps::localizedName(std::int32_t pid) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (conn.ensureReady() != kNoErr) return std::nullopt;
  const auto process = conn.model().processOfPid(pid);
  return process ? process->name : std::nullopt;
}

std::optional<std::string> Apps::firstLocalizedName(const std::string& bundle) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (conn.ensureReady() != kNoErr) return std::nullopt;
  // The first match in the model's order decides: if it has no name the result is empty, even when
  // a later one has.
  for (const ProcessView& p : conn.model().processes()) {
    if (p.bundle == bundle) return p.name;
  }
  return std::nullopt;
}

std::optional<std::string> Apps::shortCommandName(std::int32_t pid) {
  return readCommandName(pid);
}

std::optional<std::string> readCommandName(std::int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(procRoot + "/" + std::to_string(pid) + "/comm");
  std::string name;
  // A file that did not open fails here too.
  if (!std::getline(in, name)) return std::nullopt;
  return name;
}

}  // namespace ostrel::platform::pulse
