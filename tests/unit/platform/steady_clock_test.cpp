// The real clock: its timers run on the shared pool or on the queue given,
// and a cancel stops what has not started. Real time is the subject here, so
// these tests wait for firings (awaited, never slept for).
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/clock.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // a safety net against a hang

TEST(SteadyClock, AOneShotFiresOnceWithoutItsHandle) {
  std::promise<void> fired;
  platform::steadyClock()->once(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(kLimit), std::future_status::ready);
}

// Both timers share a queue, so the marker's firing comes after every firing
// of the cancelled timer that could still have run.
TEST(SteadyClock, CancelStopsLaterFiringsOnTheQueue) {
  auto clock = platform::steadyClock();
  platform::SerialQueue queue;
  std::atomic<int> fired{0};
  // The handler gets its own timer through a future: a firing may come
  // before repeat() has even returned it.
  std::promise<std::shared_ptr<platform::RepeatingTimer>> made;
  std::shared_future<std::shared_ptr<platform::RepeatingTimer>> timer = made.get_future().share();
  std::promise<void> cancelled;
  made.set_value(clock->repeat(1ms, 1ms,
                               [&] {
                                 if (++fired == 3) {
                                   timer.get()->cancel();
                                   cancelled.set_value();
                                 }
                               },
                               &queue));
  ASSERT_EQ(cancelled.get_future().wait_for(kLimit), std::future_status::ready);
  std::promise<int> later;
  clock->once(20ms, [&] { later.set_value(fired.load()); }, &queue);
  auto seen = later.get_future();
  ASSERT_EQ(seen.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(seen.get(), 3);
}

TEST(SteadyClock, ACancelledOneShotNeverFires) {
  auto clock = platform::steadyClock();
  platform::SerialQueue queue;
  std::atomic<bool> fired{false};
  auto timer = clock->once(5ms, [&] { fired = true; }, &queue);
  timer->cancel();
  std::promise<void> after;
  clock->once(30ms, [&] { after.set_value(); }, &queue);
  ASSERT_EQ(after.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace ostrel::test
