// The level meter: the sources' peaks as they are, 0 for a missing source,
// nothing once the session is stopped or gone.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/meter.hpp"
#include "session/session.hpp"

namespace ostrel::test {
namespace {

// Waits for `firings` firings of a timer with the meter's interval: time
// enough for a meter that should be silent to show itself.
void awaitTicks(int firings) {
  std::atomic<int> count{0};
  std::promise<void> done;
  auto timer = platform::RepeatingTimer::start(kShortMeter, kShortMeter, [&] {
    if (++count == firings) done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  timer->cancel();
}

bool levelIs(const std::vector<std::string>& lines, double mic, double sys) {
  for (const auto& l : lines) {
    const Json e = Json::parse(l);
    if (e["ev"] == "level" && e["mic"] == mic && e["sys"] == sys) return true;
  }
  return false;
}

void expectWellFormedLevels(const std::vector<Json>& levels) {
  for (const auto& e : levels) {
    ASSERT_EQ(e.size(), 3u) << e;
    EXPECT_TRUE(e["mic"].is_number() && e["sys"].is_number()) << e;
    EXPECT_GE(e["mic"].get<double>(), 0.0);
    EXPECT_LE(e["mic"].get<double>(), 1.0);
    EXPECT_GE(e["sys"].get<double>(), 0.0);
    EXPECT_LE(e["sys"].get<double>(), 1.0);
  }
}

TEST(Meter, ReportsTheSourcesPeaksAndKeepsThemUntilTheNextAudio) {
  Rig rig;
  rig.send(R"({"cmd":"start","locale":"en_US","pid":501})");
  ASSERT_TRUE(rig.wire.waitForEvents("started"));

  ASSERT_EQ(rig.world->input->deliver(monoBuffer({0.125f, -0.5f, 0.25f})), 1u);
  ASSERT_EQ(rig.world->taps->feedSamples({0.125f, -0.25f, 0.0625f}), 1u);
  ASSERT_TRUE(rig.wire.waitFor([](const auto& lines) { return levelIs(lines, 0.5, 0.25); }));
  // No more audio: later events repeat the last peaks.
  const std::size_t seen = rig.wire.events("level").size();
  ASSERT_TRUE(rig.wire.waitForEvents("level", seen + 3));
  const auto levels = rig.wire.events("level");
  for (std::size_t i = seen; i < levels.size(); ++i)
    EXPECT_EQ(levels[i], Json({{"ev", "level"}, {"mic", 0.5}, {"sys", 0.25}}));

  // Digital silence is a level of 0.
  ASSERT_EQ(rig.world->input->deliver(monoBuffer({0.0f, 0.0f})), 1u);
  ASSERT_TRUE(rig.wire.waitFor([](const auto& lines) { return levelIs(lines, 0.0, 0.25); }));

  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
  expectWellFormedLevels(rig.wire.events("level"));
}

TEST(Meter, SysIsZeroWithoutATap) {
  Rig rig;
  rig.send(R"({"cmd":"start","mode":"mic","locale":"en_US"})");
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  ASSERT_EQ(rig.world->input->deliver(monoBuffer({0.75f, -0.25f})), 1u);
  ASSERT_TRUE(rig.wire.waitFor([](const auto& lines) { return levelIs(lines, 0.75, 0.0); }));
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
  const auto levels = rig.wire.events("level");
  expectWellFormedLevels(levels);
  for (const auto& e : levels) EXPECT_EQ(e["sys"], 0.0) << e;
}

TEST(Meter, NothingAfterStopped) {
  Rig rig;
  auto session = std::make_shared<Session>("mic", rig.wire.sink(), kShortMeter);
  ASSERT_TRUE(session->start({}, "en_US"));
  ASSERT_TRUE(rig.wire.waitForEvents("level", 3));
  session->stop();
  const auto atStop = rig.wire.lines();
  awaitTicks(25);
  // The session is still alive, so only the cancel keeps the meter quiet.
  EXPECT_EQ(rig.wire.lines(), atStop);
  EXPECT_EQ(Json::parse(atStop.back())["ev"], "stopped");
}

TEST(Meter, HoldsTheSessionWeakly) {
  Rig rig;
  // A session that never started has no sources: both levels are 0.
  auto session = std::make_shared<Session>("meeting", rig.wire.sink(), kShortMeter);
  auto meter = startMeter(session, kShortMeter, rig.wire.sink());
  ASSERT_TRUE(rig.wire.waitForEvents("level", 2));
  EXPECT_EQ(rig.wire.events("level")[0], Json({{"ev", "level"}, {"mic", 0.0}, {"sys", 0.0}}));

  std::weak_ptr<Session> weak = session;
  session.reset();
  awaitTicks(3);  // a firing that had the session may finish
  EXPECT_TRUE(weak.expired());  // the meter keeps no reference
  const auto afterRelease = rig.wire.lines();
  awaitTicks(25);
  EXPECT_EQ(rig.wire.lines(), afterRelease);
  meter->cancel();
}

}  // namespace
}  // namespace ostrel::test
