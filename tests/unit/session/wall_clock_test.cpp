// Elapsed time does not follow the wall clock: set back by an hour (a time
// zone fix, an NTP step), a session still lasts 0 s, not -3600.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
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

// A session's length is read on the platform's real clock: set back or
// forward by an hour during a run, it does not move with the wall clock.
TEST(SessionClock, TheRealClockDoesNotFollowTheWallClock) {
  const auto clock = platform::steadyClock();
  for (const auto shift : {-3600s, 3600s}) {
    SCOPED_TRACE(shift.count());
    const auto before = clock->now();
    WallClockShift changed(shift);
    const auto elapsed = clock->now() - before;
    EXPECT_GE(elapsed, 0s);
    EXPECT_LT(elapsed, 60s);
  }
}

}  // namespace
}  // namespace ostrel::test
