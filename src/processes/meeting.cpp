/*
 * Classifies one audio process as a meeting or not from its bundle string and, for browsers, its
 * mic flag. Four fixed tables feed a single decision: application tables answer yes outright,
 * browser tables hand back the mic flag. The macOS and Linux tables are consulted together on
 * either system, so an entry added to one takes effect everywhere.
 */
#include "processes/meeting.hpp"

#include <string_view>

namespace ostrel {

// The tables are never destroyed: the watcher's reads run on the shared
// pool, whose threads can still be at work while the process exits and
// runs its static destructors.

const std::unordered_set<std::string>& Meeting::apps() {
  // Only the reference is static; the set it binds to lives on the heap, so no destructor is
  // registered for exit. A plain static set would lose that.
  static const auto& kApps = *new const std::unordered_set<std::string>{
      "us.zoom.xos",
      "com.microsoft.teams2",
      "com.microsoft.teams",
      "com.apple.FaceTime",
      "com.tinyspeck.slackmacgap",
      "com.hnc.Discord",
      "com.webex.meetingmanager",
      "Cisco-Systems.Spark",
  };
  return kApps;
}

const std::vector<std::string>& Meeting::browserPrefixes() {
  // Order doesn't change the verdict, since a match on any prefix returns the same mic flag.
  static const auto& kPrefixes = *new const std::vector<std::string>{
      "com.google.Chrome",
      "com.apple.Safari",
      "com.microsoft.edgemac",
      "com.brave.Browser",
      "org.mozilla.firefox",
      "company.thebrowser.Browser",
      "com.vivaldi.Vivaldi",
      "com.operasoftware.Opera",
  };
  return kPrefixes;
}

const std::unordered_set<std::string>& Meeting::linuxApps() {
  // Lookup is case-sensitive, hence both "discord" and "Discord".
  static const auto& kApps = *new const std::unordered_set<std::string>{
      // Flatpak application ids
      "us.zoom.Zoom",
      "com.slack.Slack",
      "com.discordapp.Discord",
      "com.discordapp.DiscordCanary",
      "com.microsoft.Teams",
      "com.github.IsmaelMartinez.teams_for_linux",
      "com.skype.Client",
      "com.cisco.Webex",
      // executable names
      "zoom",
      "ZoomWebviewHost",
      "teams-for-linux",
      "teams",
      "slack",
      "discord",
      "Discord",
      "DiscordCanary",
      "skypeforlinux",
      "webex",
      "CiscoCollabHost",
  };
  return kApps;
}

const std::unordered_set<std::string>& Meeting::linuxBrowsers() {
  static const auto& kBrowsers = *new const std::unordered_set<std::string>{
      // Flatpak application ids
      "com.google.Chrome",
      "com.google.ChromeDev",
      "com.microsoft.Edge",
      "org.mozilla.firefox",
      "com.brave.Browser",
      "com.vivaldi.Vivaldi",
      "com.opera.Opera",
      "org.chromium.Chromium",
      "io.github.ungoogled_software.ungoogled_chromium",
      "org.gnome.Epiphany",
      // executable names
      "chrome",
      "google-chrome",
      "google-chrome-stable",
      "chromium",
      "chromium-browser",
      "msedge",
      "microsoft-edge",
      "firefox",
      "firefox-esr",
      "firefox-bin",
      "brave",
      "brave-browser",
      "vivaldi",
      "vivaldi-bin",
      "opera",
      "epiphany",
  };
  return kBrowsers;
}

bool Meeting::isMeeting(const AudioProcess& process) {
  const std::string& bundle = process.bundle;
  if (apps().count(bundle) || linuxApps().count(bundle)) return true;
  // substr clamps to the bundle's length, so a short or empty bundle just fails to match.
  // "com.google.Chrome.helper" is cut to 17 characters, equals the first prefix, and the mic flag
  // is returned at once.
  for (const auto& prefix : browserPrefixes())
    if (std::string_view(bundle).substr(0, prefix.size()) == prefix) return process.mic;
  // Reached only when no prefix matched: "firefox" gets here, "org.mozilla.firefox" was already
  // settled above.
  if (linuxBrowsers().count(bundle)) return process.mic;
  return false;
}

}  // namespace ostrel
