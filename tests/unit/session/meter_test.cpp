// The level meter: one `level` event per interval of the platform's clock,
// with the sources' peaks as they are, 0 for a missing source, nothing once
// the session is stopped or gone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/meter.hpp"
#include "session/session.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

Json level(double mic, double sys) { return {{"ev", "level"}, {"mic", mic}, {"sys", sys}}; }

TEST(Meter, ReportsTheSourcesPeaksEveryIntervalAndKeepsThemUntilTheNextAudio) {
  Rig rig;
  rig.send(R"({"cmd":"start","locale":"en_US","pid":501})");
  ASSERT_TRUE(rig.awaitMetering());

  ASSERT_EQ(rig.world->input->deliver(monoBuffer({0.125f, -0.5f, 0.25f})), 1u);
  ASSERT_EQ(rig.world->taps->feedSamples({0.125f, -0.25f, 0.0625f}), 1u);
  rig.clock().advance(249ms);
  EXPECT_TRUE(rig.wire.events("level").empty());
  rig.clock().advance(1ms);
  EXPECT_EQ(rig.wire.events("level"), std::vector<Json>{level(0.5, 0.25)});

  // No more audio: each interval repeats the last peaks.
  rig.clock().advance(750ms);
  EXPECT_EQ(rig.wire.events("level"), std::vector<Json>(4, level(0.5, 0.25)));

  // Digital silence is a level of 0.
  ASSERT_EQ(rig.world->input->deliver(monoBuffer({0.0f, 0.0f})), 1u);
  rig.clock().advance(250ms);
  EXPECT_EQ(rig.wire.events("level").back(), level(0.0, 0.25));

  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
  EXPECT_EQ(rig.wire.events("level").size(), 5u);
}

TEST(Meter, SysIsZeroWithoutATap) {
  Rig rig;
  rig.send(R"({"cmd":"start","mode":"mic","locale":"en_US"})");
  ASSERT_TRUE(rig.awaitMetering());
  ASSERT_EQ(rig.world->input->deliver(monoBuffer({0.75f, -0.25f})), 1u);
  rig.clock().advance(500ms);
  EXPECT_EQ(rig.wire.events("level"), std::vector<Json>(2, level(0.75, 0.0)));
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
}

TEST(Meter, NothingAfterStopped) {
  Rig rig;
  auto session = std::make_shared<Session>(rig.simulated, "mic", rig.wire.sink());
  ASSERT_TRUE(session->start({}, "en_US"));
  rig.clock().advance(750ms);
  ASSERT_EQ(rig.wire.events("level").size(), 3u);
  session->stop();
  const auto atStop = rig.wire.lines();
  EXPECT_EQ(Json::parse(atStop.back())["ev"], "stopped");
  // The session is still alive, so only the cancel keeps the meter quiet.
  rig.clock().advance(10s);
  EXPECT_EQ(rig.wire.lines(), atStop);
  EXPECT_EQ(rig.clock().pending(), 0u);
}

TEST(Meter, HoldsTheSessionWeakly) {
  Rig rig;
  // A session that never started has no sources: both levels are 0.
  auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
  auto meter = startMeter(rig.clock(), session, 250ms, rig.wire.sink());
  rig.clock().advance(500ms);
  EXPECT_EQ(rig.wire.events("level"), std::vector<Json>(2, level(0.0, 0.0)));

  std::weak_ptr<Session> weak = session;
  session.reset();
  EXPECT_TRUE(weak.expired());  // the meter keeps no reference
  rig.clock().advance(10s);
  EXPECT_EQ(rig.wire.events("level").size(), 2u);
}

}  // namespace
}  // namespace ostrel::test
