// A session's length does not follow the wall clock: set back by an hour
// during a run (a time zone fix, an NTP step), it still lasts 0 s, not -3600.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/session.hpp"
#include "support/wall_clock_shift.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

TEST(SessionClock, TheShiftReachesTheWallClockOnly) {
  const auto wall = std::chrono::system_clock::now();
  const auto steady = std::chrono::steady_clock::now();
  WallClockShift shift(-3600s);
  EXPECT_LT(std::chrono::system_clock::now() - wall, -3500s);
  EXPECT_GE(std::chrono::steady_clock::now() - steady, 0s);
}

TEST(SessionClock, AWallClockSetBackDoesNotMakeTheRunNegative) {
  Rig rig;
  for (const auto shift : {-3600s, 3600s}) {
    SCOPED_TRACE(shift.count());
    rig.wire.clear();
    auto session = std::make_shared<Session>("mic", rig.wire.sink(), kShortMeter);
    ASSERT_TRUE(session->start({}, "en_US"));
    {
      WallClockShift changed(shift);
      session->stop();
    }
    const auto stopped = rig.wire.events("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["seconds"], 0);
  }
}

}  // namespace
}  // namespace ostrel::test
