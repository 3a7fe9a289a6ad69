// What counts as a meeting: known meeting applications, and web browsers
// while they record. The tables are fixed, built once on first use (safe under
// concurrent first use) and never changed; everything here is callable from
// any thread.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "processes/audio_process.hpp"

namespace ostrel {

class Meeting {
 public:
  Meeting() = delete;

  // Bundle identifiers of the known meeting applications (exact match).
  static const std::unordered_set<std::string>& apps();
  // Bundle identifier prefixes of web browsers, in the order they are tried
  // (plain prefix test, no dot boundary).
  static const std::vector<std::string>& browserPrefixes();

  // The same applications as Linux names them: Flatpak application ids and
  // plain executable names, which is what the Linux audio backend reports as
  // a process's identifier. Both are whole identifiers, the same for every
  // process of an application, so they match exactly, never as prefixes
  // (a prefix "opera" would also take in "operator").
  static const std::unordered_set<std::string>& linuxApps();
  static const std::unordered_set<std::string>& linuxBrowsers();

  // True for a known meeting application whether or not it records, and for
  // a web browser only while it records. Output plays no part.
  static bool isMeeting(const AudioProcess& process);
};

}  // namespace ostrel
