// The dispatcher's session commands: start resolving its arguments, a start
// replacing a running session, quit, and commands that overlap while a start
// still waits (one session at most, each stopped once).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/locale.hpp"

namespace ostrel::test {
namespace {

const std::string kStart = R"({"cmd":"start","locale":"en_US","pid":501})";
// Its speech-model download waits until the test releases it.
const std::string kHeldStart = R"({"cmd":"start","locale":"xx_HOLD","pid":501})";
const std::string kStop = R"({"cmd":"stop"})";

void holdDownloads(Rig& rig) {
  rig.world->speech->setAssets("xx_HOLD", {.status = platform::AssetStatus::supported, .hold = true});
}

TEST(SessionCommands, StartWhileRunningStopsTheOldSessionFirst) {
  Rig rig;
  rig.send(R"({"cmd":"start","mode":"mic","locale":"en_US"})");
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  rig.send(kStart);
  ASSERT_TRUE(rig.wire.waitForEvents("started", 2));
  EXPECT_EQ(rig.runningMics(), 1);
  EXPECT_EQ(rig.world->taps->liveTaps(), 1u);
  rig.send(kStop);
  ASSERT_TRUE(rig.wire.waitForEvents("stopped", 2));

  std::vector<std::string> names;
  for (auto& e : rig.events()) names.push_back(e["ev"]);
  // The old session's stopped comes before anything of the new start.
  EXPECT_EQ(names, (std::vector<std::string>{"assets", "started", "stopped", "assets", "started", "stopped"}));
  rig.expectNothingCaptures();
}

TEST(SessionCommands, QuitStopsTheRunningSessionThenExits) {
  Rig rig;
  rig.send(kStart);
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  rig.send(R"({"cmd":"quit"})");
  const auto lines = rig.waitForExit();
  ASSERT_TRUE(lines);
  std::vector<std::string> names;
  for (const auto& l : *lines) {
    const auto ev = Json::parse(l)["ev"];
    if (ev != "level") names.push_back(ev);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"assets", "started", "stopped"}));
  EXPECT_EQ(rig.exits(), 1u);
  rig.expectNothingCaptures();
}

struct OverlapRow {
  std::vector<std::string> lines;  // posted back to back; the first one waits
  std::vector<std::string> names;  // the events they cause, `apps` first
  long running;                    // microphones running afterwards
};

TEST(SessionCommands, OverlappingCommandsKeepOneSessionAndStopEachOnce) {
  const OverlapRow rows[] = {
      {{kHeldStart, kStart}, {"apps", "started", "stopped", "started"}, 1},
      {{kHeldStart, kStop, kStart}, {"apps", "started", "stopped", "started"}, 1},
      {{kHeldStart, kStart, kStart}, {"apps", "started", "stopped", "started", "stopped", "started"}, 1},
      {{kHeldStart, kStop, kStop}, {"apps", "started", "stopped", "stopped"}, 0},
      {{R"({"cmd":"start","locale":"xx_HOLD","pid":999})", kStop, kStart},
       {"apps", "error", "stopped", "stopped", "started"},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines.size() == 3 ? row.lines[1] + " " + row.lines[2] : row.lines[1]);
    Rig rig;
    holdDownloads(rig);
    for (const auto& line : row.lines) rig.send(line);
    // Answered only once every command before it has been taken up: those
    // behind the held start are waiting now.
    rig.send(R"({"cmd":"list"})");
    ASSERT_TRUE(rig.wire.waitForEvents("apps"));
    rig.world->speech->releaseDownloads();
    ASSERT_TRUE(rig.waitForNames(row.names.size()));
    EXPECT_EQ(rig.names(), row.names);
    EXPECT_EQ(rig.runningMics(), row.running);
    EXPECT_EQ(rig.world->taps->liveTaps(), std::size_t(row.running));

    rig.send(kStop);
    ASSERT_TRUE(rig.waitForNames(row.names.size() + 1));
    EXPECT_EQ(rig.names().back(), "stopped");
    EXPECT_EQ(rig.runningMics(), 0);
    rig.expectNothingCaptures();
  }
}

// A quit (or the end of input) does not wait for a download that may never
// end: it cancels the start in progress, which opens nothing, and a start
// still waiting behind it opens nothing either; each start is answered with
// its `stopped` before the exit.
TEST(SessionCommands, QuitCancelsAStartInProgressAndOpensNothing) {
  struct Row {
    std::vector<std::string> lines;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {{kHeldStart}, {"error", "stopped"}},
      {{kHeldStart, kStart}, {"error", "stopped", "stopped"}},
      {{R"({"cmd":"start","mode":"mic","locale":"xx_HOLD"})"}, {"error", "stopped"}},
  };
  for (const auto& [row, names] : rows) {
    SCOPED_TRACE(row.size());
    Rig rig;
    holdDownloads(rig);
    for (const auto& line : row) rig.send(line);
    ASSERT_TRUE(rig.world->speech->waitForDownloadStarted());
    rig.send(R"({"cmd":"quit"})");
    // The download is never released: only the cancel can end it.
    const auto lines = rig.waitForExit();
    ASSERT_TRUE(lines);
    EXPECT_EQ(rig.names(*lines), names);
    EXPECT_EQ(rig.wire.events("error").at(0)["message"],
              "Could not download the speech model: The download was cancelled");
    EXPECT_EQ(rig.world->speech->cancelledDownloads(), 1u);
    EXPECT_EQ(rig.world->input->records().startCalls, 0u);
    EXPECT_EQ(rig.world->speech->installationRequests(), 1u);
    rig.expectNothingCaptures();
  }
}

TEST(SessionCommands, PidIsNarrowedOrCountsAsNotGiven) {
  const std::pair<std::string, std::string> rows[] = {
      {R"("pid":501)", "started"},
      {R"("pid":501.9)", "started"},                                   // truncated toward zero
      {R"("pid":4294967797)", "error"},                                // 2^32 + 501: not given
      {R"("pid":-2147483649)", "error"},                               // below the range
      {R"("pid":"501")", "error"},                                     // not a number
      {R"("pid":4294967797,"bundle":"com.example.meet")", "started"},  // the bundle decides
  };
  for (const auto& [arguments, outcome] : rows) {
    SCOPED_TRACE(arguments);
    Rig rig;
    rig.send(R"({"cmd":"start","locale":"en_US",)" + arguments + "}");
    ASSERT_TRUE(rig.waitForNames(1));
    EXPECT_EQ(rig.names()[0], outcome);
    // A failed start is stopped by the dispatcher; the stop sent here too.
    rig.send(kStop);
    ASSERT_TRUE(rig.waitForNames(outcome == "error" ? 3 : 2));
  }
}

TEST(SessionCommands, LocaleDefaultsToTheCurrentOne) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"cmd":"start","mode":"mic","locale":"de_DE"})", "de_DE"},
      {R"({"cmd":"start","mode":"mic","locale":5})", currentLocaleIdentifier()},
      {R"({"cmd":"start","mode":"mic"})", currentLocaleIdentifier()},
  };
  for (const auto& [line, locale] : rows) {
    SCOPED_TRACE(line);
    Rig rig;
    rig.send(line);
    ASSERT_TRUE(rig.wire.waitForEvents("started"));
    rig.send(kStop);
    ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
    for (const auto& t : rig.world->speech->transcribers()) EXPECT_EQ(t.locale, locale);
  }
}

}  // namespace
}  // namespace ostrel::test
