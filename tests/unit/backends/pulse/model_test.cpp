// The mapping from sound-server records to process objects, without a server.
#include <gtest/gtest.h>

#include <map>

#include "backends/pulse/apps.hpp"
#include "backends/pulse/model.hpp"

namespace ostrel::platform::pulse {
namespace {

// Start times are scripted: a changed start time is a new process under the
// same pid.
struct Fixture {
  std::map<std::int32_t, std::uint64_t> started;
  // An unscripted pid gets start time 0; count is asked first so that the lookup adds no entry.
  // The lambda holds this, so a Fixture must stay where it was built.
  Model model{[this](std::int32_t pid) { return started.count(pid) ? started[pid] : 0; }};

  void client(std::uint32_t index, std::optional<std::int32_t> pid, std::string name = "",
              std::string portal = "", std::string appId = "", std::string binary = "") {
    model.putClient({index, pid, std::move(name), std::move(portal), std::move(appId), std::move(binary)});
  }
  ProcessView only() {
    auto all = model.processes();
    EXPECT_EQ(all.size(), 1u);
    // The size check above does not end the test, so an empty list must not reach front.
    return all.empty() ? ProcessView{} : all.front();
  }
};

TEST(PulseModel, BundleTakesPortalIdThenApplicationIdThenBinary) {
  struct Case {
    const char* portal;
    const char* appId;
    const char* binary;
    std::optional<std::string> bundle;
  };
  // Each row blanks the field that won in the row before, so the next in rank has to take over,
  // down to no bundle at all.
  const Case cases[] = {
      {"org.example.Meet", "us.zoom.xos", "zoom", "org.example.Meet"},
      {"", "us.zoom.xos", "zoom", "us.zoom.xos"},
      {"", "", "zoom", "zoom"},
      {"", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.client(1, 100, "Zoom", c.portal, c.appId, c.binary);
    EXPECT_EQ(f.only().bundle, c.bundle) << c.portal << "/" << c.appId << "/" << c.binary;
  }
}

TEST(PulseModel, ClientsOfOneProcessAreOneObjectNamedByTheFirstNamedClient) {
  Fixture f;
  // Client 7 has the lower index but no name, so the object's name has to come from client 9.
  f.client(7, 100, "", "", "", "firefox");
  f.client(9, 100, "Firefox", "", "org.mozilla.firefox");
  f.client(12, 200, "Other");
  f.client(13, std::nullopt, "No process");  // a module or remote client: no object
  auto all = f.model.processes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, 100);
  EXPECT_EQ(all[0].name, "Firefox");
  // application.id of any client outranks the binary of an earlier one.
  EXPECT_EQ(all[0].bundle, "org.mozilla.firefox");
  EXPECT_EQ(all[1].pid, 200);
  EXPECT_NE(all[0].id, all[1].id);
  EXPECT_EQ(f.model.processOfPid(100)->id, all[0].id);
  EXPECT_FALSE(f.model.processOfPid(300));
}

TEST(PulseModel, RunningInputAndOutputFollowUncorkedStreams) {
  Fixture f;
  f.model.putSource({0, "speakers.monitor", true, {}});
  f.model.putSource({1, "mic", false, {}});
  f.client(1, 100, "Recorder");
  f.client(2, 200, "Player");
  f.client(3, 300, "Monitor reader");
  f.client(4, 400, "Paused");
  // The fields are stream index, client, source or sink, and corked: client 1 reads source 1, the
  // mic, uncorked, so pid 100 counts as input.
  f.model.putSourceOutput({10, 1, 1, false});
  f.model.putSinkInput({20, 2, 0, false});
  f.model.putSourceOutput({11, 3, 0, false});  // reading a monitor is not recording
  f.model.putSinkInput({21, 4, 0, true});
  f.model.putSourceOutput({12, 4, 1, true});
  f.model.putSinkInput({22, kInvalidIndex, 0, false});  // a module's stream: nobody's
  f.client(5, 500, "Stream meter");
  f.model.putSourceOutput({13, 5, kInvalidIndex, false});  // monitoring one stream
  std::map<std::int32_t, std::pair<bool, bool>> got;
  for (const auto& p : f.model.processes()) got[p.pid] = {p.input, p.output};
  EXPECT_EQ(got[100], std::make_pair(true, false));
  EXPECT_EQ(got[200], std::make_pair(false, true));
  EXPECT_EQ(got[300], std::make_pair(false, false));
  EXPECT_EQ(got[400], std::make_pair(false, false));
  EXPECT_EQ(got[500], std::make_pair(false, false));
}

TEST(PulseModel, ObjectIdsLiveAsLongAsTheProcessAndAreNeverReused) {
  Fixture f;
  // The ID belongs to pid 100 together with start time 5000, so clients may come and go without
  // changing it.
  f.started[100] = 5000;
  f.client(1, 100, "App");
  const ObjectID first = f.only().id;
  EXPECT_NE(first, 0u);

  // Another client of the same process, and the server restarting: same ID.
  f.client(2, 100, "App");
  // clearServer drops the records but not the memory of IDs: the views vanish and looking up first
  // fails, yet the same pid and start time get first back.
  f.model.clearServer();
  EXPECT_TRUE(f.model.processes().empty());
  EXPECT_FALSE(f.model.process(first));
  f.client(1, 100, "App");
  EXPECT_EQ(f.only().id, first);

  // The pid reused by a new process: a new ID, and the old one stays dead.
  f.model.removeClient(1);
  // Just the start time differs now, which is enough to make pid 100 another process.
  f.started[100] = 9000;
  f.client(3, 100, "Successor");
  const ObjectID second = f.only().id;
  EXPECT_NE(second, first);
  EXPECT_FALSE(f.model.process(first));
  EXPECT_NE(f.model.newObjectID(), first);
}

TEST(PulseModel, DefaultMicrophoneIsNeverAMonitor) {
  Fixture f;
  // The monitor is a complete record with a usable format, so the null below comes from its
  // monitor flag and not from a failed lookup.
  f.model.putSource({0, "speakers.monitor", true, {48000, 2, {}}});
  f.model.putSource({1, "mic", false, {44100, 1, {}}});
  f.model.setDefaults("speakers", "speakers.monitor");
  EXPECT_EQ(f.model.defaultMicrophone(), nullptr);
  f.model.setDefaults("speakers", "mic");
  ASSERT_NE(f.model.defaultMicrophone(), nullptr);
  EXPECT_EQ(f.model.defaultMicrophone()->layout.rate, 44100u);
  // A default name with no matching source gives null, not the previous microphone.
  f.model.setDefaults("speakers", "gone");
  EXPECT_EQ(f.model.defaultMicrophone(), nullptr);
}

TEST(PulseModel, ProcessStartTimeAndCommandNameComeFromProc) {
  const std::int32_t self = static_cast<std::int32_t>(getpid());
  EXPECT_GT(procStartTime(self), 0u);
  // This is far above the highest pid Linux hands out, so no process can have it; a missing
  // process reads as start time 0.
  EXPECT_EQ(procStartTime(0x7ffffff0), 0u);
  const auto name = readCommandName(self);
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  // Linux keeps a command name in 16 bytes including the final zero, which leaves 15 characters.
  EXPECT_LE(name->size(), 15u);
  EXPECT_EQ(name->find('\n'), std::string::npos);
  EXPECT_FALSE(readCommandName(0x7ffffff0));
  EXPECT_FALSE(readCommandName(-1));
}

}  // namespace
}  // namespace ostrel::platform::pulse
