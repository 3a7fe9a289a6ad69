// The meeting rule over both identifier tables, and the `apps` event that
// carries it.
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "control/apps_event.hpp"
#include "control/wire.hpp"
#include "processes/meeting.hpp"

namespace ostrel::test {
namespace {

// The identifiers are written out here rather than read back from the
// product's tables, so a mistyped or lost entry fails: the tables must hold
// exactly these, and each behaves as its kind says. Applications are meetings
// with or without the microphone, browsers only while they record, and a
// browser prefix also takes in what extends it.
TEST(Meeting, TheTablesHoldExactlyTheKnownIdentifiers) {
  using Set = std::unordered_set<std::string>;
  // Matched as whole, case-sensitive identifiers, so an application's helper processes do not
  // count through this table.
  const Set apps{"us.zoom.xos",        "com.microsoft.teams2",      "com.microsoft.teams",
                 "com.apple.FaceTime", "com.tinyspeck.slackmacgap", "com.hnc.Discord",
                 "com.webex.meetingmanager", "Cisco-Systems.Spark"};
  // A vector, unlike the other three tables, so the comparison below also fixes the order of the
  // entries and would notice a duplicate.
  const std::vector<std::string> browserPrefixes{
      "com.google.Chrome",   "com.apple.Safari",           "com.microsoft.edgemac",
      "com.brave.Browser",   "org.mozilla.firefox",        "company.thebrowser.Browser",
      "com.vivaldi.Vivaldi", "com.operasoftware.Opera"};
  // Lookup is exact, which is why one application can need several spellings, such as "discord",
  // "Discord" and "com.discordapp.Discord".
  const Set linuxApps{
      "us.zoom.Zoom", "com.slack.Slack", "com.discordapp.Discord", "com.discordapp.DiscordCanary",
      "com.microsoft.Teams", "com.github.IsmaelMartinez.teams_for_linux", "com.skype.Client",
      "com.cisco.Webex", "zoom", "ZoomWebviewHost", "teams-for-linux", "teams", "slack", "discord",
      "Discord", "DiscordCanary", "skypeforlinux", "webex", "CiscoCollabHost"};
  // Some entries, "com.google.Chrome" among them, are also browser prefixes, so their extensions
  // count as well. One that is in this table alone, such as "com.opera.Opera", matches only as a
  // whole.
  const Set linuxBrowsers{
      "com.google.Chrome", "com.google.ChromeDev", "com.microsoft.Edge", "org.mozilla.firefox",
      "com.brave.Browser", "com.vivaldi.Vivaldi", "com.opera.Opera", "org.chromium.Chromium",
      "io.github.ungoogled_software.ungoogled_chromium", "org.gnome.Epiphany", "chrome",
      "google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "msedge",
      "microsoft-edge", "firefox", "firefox-esr", "firefox-bin", "brave", "brave-browser", "vivaldi",
      "vivaldi-bin", "opera", "epiphany"};
  // The tables are compared first; the loops below then walk the local copies, so the rule is
  // exercised on the identifiers written here even if a table has lost one.
  EXPECT_EQ(Meeting::apps(), apps);
  EXPECT_EQ(Meeting::browserPrefixes(), browserPrefixes);
  EXPECT_EQ(Meeting::linuxApps(), linuxApps);
  EXPECT_EQ(Meeting::linuxBrowsers(), linuxBrowsers);

  // Only the bundle and the microphone vary. The output flag keeps its default here and is varied
  // in the Rule test.
  auto meeting = [](const std::string& bundle, bool mic) {
    return Meeting::isMeeting(AudioProcess{.objectID = 1, .pid = 1, .bundle = bundle, .name = "n", .mic = mic});
  };
  // Iterates over pointers because an initializer list of the sets themselves would copy both.
  for (const auto* table : {&apps, &linuxApps}) {
    for (const auto& id : *table) {
      EXPECT_TRUE(meeting(id, false)) << id;
      EXPECT_TRUE(meeting(id, true)) << id;
    }
  }
  for (const auto& prefix : browserPrefixes) {
    EXPECT_FALSE(meeting(prefix, false)) << prefix;
    EXPECT_TRUE(meeting(prefix, true)) << prefix;
    // The added ".helper" makes the identifier differ from every table entry, so only a prefix
    // comparison can accept it.
    EXPECT_TRUE(meeting(prefix + ".helper", true)) << prefix;
  }
  for (const auto& id : linuxBrowsers) {
    EXPECT_FALSE(meeting(id, false)) << id;
    EXPECT_TRUE(meeting(id, true)) << id;
  }
  // The empty string is a prefix of every string, so a prefix test with its operands swapped would
  // take an entry without a bundle for a browser.
  EXPECT_FALSE(meeting("", true));
}

// Holds both answers for one bundle. The rows use three of the four combinations: an identifier
// that is a meeting without the microphone stays one with it, so true followed by false does not
// occur.
struct RuleCase {
  std::string bundle;
  bool meetingWithoutMic;  // mic false
  bool meetingWithMic;     // mic true
};

TEST(Meeting, Rule) {
  // The near misses mark the edges of each kind of match. "com.google.ChromeCanary" passes because
  // a prefix needs no dot after it, while "com.google.chrome" fails on case and "com.google" is
  // shorter than the prefix. "operator" begins with "opera", but that entry belongs to the
  // whole-identifier table and so does not match.
  const std::vector<RuleCase> cases{
      // Meeting applications count whether or not they record.
      {"us.zoom.xos", true, true},
      {"com.microsoft.teams2", true, true},
      {"com.microsoft.teams", true, true},
      {"com.apple.FaceTime", true, true},
      {"com.tinyspeck.slackmacgap", true, true},
      {"com.hnc.Discord", true, true},
      {"com.webex.meetingmanager", true, true},
      {"Cisco-Systems.Spark", true, true},
      // ... by exact identifier only.
      {"us.zoom.xos.helper", false, false},
      {"com.hnc.discord", false, false},
      {"us.zoom", false, false},
      // Browsers count while they record, by plain prefix.
      {"com.google.Chrome", false, true},
      {"com.google.Chrome.helper", false, true},
      {"com.google.ChromeCanary", false, true},
      {"com.apple.Safari", false, true},
      {"com.microsoft.edgemac.Canary", false, true},
      {"com.brave.Browser", false, true},
      {"org.mozilla.firefox", false, true},
      {"company.thebrowser.Browser", false, true},
      {"com.vivaldi.Vivaldi", false, true},
      {"com.operasoftware.OperaGX", false, true},
      {"com.google.chrome", false, false},
      {"com.google", false, false},
      // Linux meeting applications: Flatpak ids and executable names.
      {"us.zoom.Zoom", true, true},
      {"com.slack.Slack", true, true},
      {"com.discordapp.Discord", true, true},
      {"com.microsoft.Teams", true, true},
      {"zoom", true, true},
      {"teams-for-linux", true, true},
      {"teams", true, true},
      {"slack", true, true},
      {"discord", true, true},
      {"zoomer", false, false},
      {"us.zoom.Zoom.extra", false, false},
      // Linux browsers, whole identifiers only.
      {"com.microsoft.Edge", false, true},
      {"com.opera.Opera", false, true},
      {"org.chromium.Chromium", false, true},
      {"chrome", false, true},
      {"google-chrome", false, true},
      {"chromium", false, true},
      {"firefox", false, true},
      {"brave", false, true},
      {"vivaldi", false, true},
      {"opera", false, true},
      {"operator", false, false},
      {"Firefox", false, false},
      // Neither.
      {"", false, false},
      {"org.example.player", false, false},
  };
  for (const auto& c : cases) {
    // Playing sound must not influence the answer, so each row is expected to hold with the output
    // flag off and on.
    for (bool output : {false, true}) {
      AudioProcess p{.objectID = 1, .pid = 1, .bundle = c.bundle, .name = "n", .mic = false, .output = output};
      EXPECT_EQ(Meeting::isMeeting(p), c.meetingWithoutMic) << c.bundle << " output " << output;
      // The same entry is asked again with only the microphone changed, so a different answer can
      // come from nothing else.
      p.mic = true;
      EXPECT_EQ(Meeting::isMeeting(p), c.meetingWithMic) << c.bundle << " mic, output " << output;
    }
  }
}

TEST(AppsEvent, WholeCatalogueInItsOrderWithoutObjectIDs) {
  // Deliberately not in the catalogue's sort order: the third entry plays and the second is
  // silent, so an event that sorted again would swap them. The pids cover a negative number and
  // the largest 32-bit value, and the last entry shows that empty strings are written out rather
  // than omitted.
  const std::vector<AudioProcess> catalogue{
      {.objectID = 9, .pid = 412, .bundle = "com.google.Chrome.helper", .name = "Google Chrome",
       .mic = true, .output = true},
      {.objectID = 3, .pid = -2, .bundle = "us.zoom.xos", .name = "zoom.us", .mic = false, .output = false},
      {.objectID = 4, .pid = 2147483647, .bundle = "", .name = "", .mic = false, .output = true},
  };
  // The whole text is compared, so key order and spacing count: keys are alphabetical at both
  // levels, which puts "apps" before "ev", and there is no whitespace between tokens. The
  // "meeting" value is not a field of the entry but the rule's answer: true for the recording
  // browser helper, true for the silent meeting application, false without a bundle.
  EXPECT_EQ(Wire::serialize(appsEvent(catalogue)),
            "{\"apps\":["
            "{\"bundle\":\"com.google.Chrome.helper\",\"meeting\":true,\"mic\":true,"
            "\"name\":\"Google Chrome\",\"output\":true,\"pid\":412},"
            "{\"bundle\":\"us.zoom.xos\",\"meeting\":true,\"mic\":false,"
            "\"name\":\"zoom.us\",\"output\":false,\"pid\":-2},"
            "{\"bundle\":\"\",\"meeting\":false,\"mic\":false,"
            "\"name\":\"\",\"output\":true,\"pid\":2147483647}"
            "],\"ev\":\"apps\"}");
  // An empty catalogue still sends the "apps" key with an empty array, so a reader can tell that
  // no processes are left from the key being absent.
  EXPECT_EQ(Wire::serialize(appsEvent({})), "{\"apps\":[],\"ev\":\"apps\"}");
}

}  // namespace
}  // namespace ostrel::test
