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

// The fixture itself: were the shift to miss the wall clock, the test below
// would pass whatever clock the platform reads.
TEST(SessionClock, TheShiftMovesTheWallClock) {
  for (const auto shift : {-3600s, 3600s}) {
    SCOPED_TRACE(shift.count());
    const auto wall = std::chrono::system_clock::now();
    WallClockShift changed(shift);
    const auto moved = std::chrono::system_clock::now() - wall;
    EXPECT_GT(moved, shift - 60s);
    EXPECT_LT(moved, shift + 60s);
  }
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
