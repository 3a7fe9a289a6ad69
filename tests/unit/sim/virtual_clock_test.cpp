// The simulated clock: timers fire only when a test advances time, in
// deadline order, each seeing its own deadline as now.
#include "sim/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::sim::VirtualClock;

// What fired, with the clock's reading inside the handler, in firing order.
struct Log {
  std::vector<std::pair<std::string, Clock::Duration>> entries;
  std::function<void()> note(VirtualClock& clock, std::string name) {
    // The handler keeps references to this log and to the clock, so both must still exist whenever
    // the timer can fire. The entries have no lock: use it for handlers that run on the advancing
    // thread.
    return [this, &clock, name] { entries.emplace_back(name, clock.now()); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
  }
};

TEST(VirtualClock, FiresDueTimersInDeadlineOrderEachAtItsOwnTime) {
  VirtualClock clock;
  Log log;
  // Scheduled out of deadline order on purpose, so that firing in the order of these calls would
  // fail. The two at 20 ms share a deadline and must fire in the order they were scheduled.
  auto late = clock.once(30ms, log.note(clock, "late"));
  auto tieA = clock.once(20ms, log.note(clock, "tie a"));
  auto early = clock.once(10ms, log.note(clock, "early"));
  auto tieB = clock.once(20ms, log.note(clock, "tie b"));
  auto beyond = clock.once(31ms, log.note(clock, "beyond"));

  clock.advance(9ms);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(clock.now(), 9ms);
  // 9 + 21 ms ends exactly on the deadline of "late", which must count as due; "beyond", 1 ms
  // further, stays pending.
  clock.advance(21ms);
  EXPECT_EQ(log.entries, (std::vector<std::pair<std::string, Clock::Duration>>{
                             {"early", 10ms}, {"tie a", 20ms}, {"tie b", 20ms}, {"late", 30ms}}));
  EXPECT_EQ(clock.now(), 30ms);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(log.names().back(), "beyond");
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(VirtualClock, RepeatsAtAFixedRateFromTheFirstDeadline) {
  VirtualClock clock;
  Log log;
  auto meter = clock.repeat(100ms, 250ms, log.note(clock, "tick"));
  clock.advance(99ms);
  EXPECT_TRUE(log.entries.empty());
  clock.advance(1ms);
  // A single step from 100 ms to 1100 ms must give four ticks, at 350, 600, 850 and 1100 ms, not
  // one late tick for the whole second.
  clock.advance(1s);
  std::vector<Clock::Duration> at;
  for (const auto& e : log.entries) at.push_back(e.second);
  EXPECT_EQ(at, (std::vector<Clock::Duration>{100ms, 350ms, 600ms, 850ms, 1100ms}));
}

TEST(VirtualClock, CancelledTimersNeverFire) {
  struct Row {
    const char* name;
    std::function<void(VirtualClock&, int&)> run;
  };
  const Row rows[] = {
      {"one-shot cancelled before its time",
       [](VirtualClock& c, int& fired) {
         auto t = c.once(10ms, [&] { ++fired; });
         t->cancel();
         c.advance(1s);
       }},
      {"repeating timer cancelled by its own handler",
       [](VirtualClock& c, int& fired) {
         // Declared before the call so that the handler can reach its own handle by reference; the
         // second firing, at 20 ms, cancels it.
         std::shared_ptr<platform::RepeatingTimer> t;
         t = c.repeat(10ms, 10ms, [&] {
           if (++fired == 2) t->cancel();
         });
         c.advance(1s);
       }},
      {"repeating timer whose handle is dropped",
       [](VirtualClock& c, int& fired) {
         auto t = c.repeat(10ms, 10ms, [&] { ++fired; });
         // Fires at 10 and 20 ms; the tick due at 30 ms is lost with the handle.
         c.advance(25ms);
         t.reset();
         c.advance(1s);
       }},
  };
  // Matched to the rows by index, so both lists must be kept in the same order.
  const int expected[] = {0, 2, 2};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    VirtualClock clock;
    int fired = 0;
    rows[i].run(clock, fired);
    EXPECT_EQ(fired, expected[i]);
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST(VirtualClock, AOneShotFiresWithoutItsHandle) {
  VirtualClock clock;
  int fired = 0;
  // The returned handle is discarded at once, which would end a repeating timer but must not end a
  // one-shot.
  clock.once(5ms, [&] { ++fired; });
  clock.advance(5ms);
  EXPECT_EQ(fired, 1);
}

// A poll that schedules its successor: every successor due within the step
// fires within it, and the one beyond waits.
TEST(VirtualClock, TimersScheduledByAHandlerFireInTheSameAdvance) {
  VirtualClock clock;
  Log log;
  std::function<void()> poll = [&] {
    log.entries.emplace_back("poll", clock.now());
    clock.once(40ms, poll);
  };
  clock.once(40ms, poll);
  // Fires at 40, 80 and 120 ms; the successor due at 160 ms is the one left pending.
  clock.advance(130ms);
  EXPECT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries.back().second, 120ms);
  EXPECT_EQ(clock.pending(), 1u);
}

TEST(VirtualClock, QueuedHandlersRunOnTheirQueueAndAreAwaited) {
  VirtualClock clock;
  platform::SerialQueue queue;
  // Filled on the queue's thread and read here without a lock, which works only because advance
  // waits for each handler.
  std::vector<std::thread::id> threads;
  auto timer = clock.repeat(10ms, 10ms, [&] { threads.push_back(std::this_thread::get_id()); }, &queue);
  clock.advance(30ms);
  // All three ran, each before advance returned, none on this thread.
  ASSERT_EQ(threads.size(), 3u);
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(VirtualClock, AQueuedHandlersExceptionReachesTheAdvancingTest) {
  VirtualClock clock;
  platform::SerialQueue queue;
  clock.once(1ms, [] { throw std::runtime_error("handler failed"); }, &queue);
  EXPECT_THROW(clock.advance(1ms), std::runtime_error);
}

TEST(VirtualClock, WaitForPendingSeesATimerArmedOnAnotherThread) {
  VirtualClock clock;
  std::promise<void> fired;
  std::thread arming([&] { clock.once(1s, [&] { fired.set_value(); }); });
  // Time may move only once the timer is armed: armed after the advance, its deadline would be 2 s
  // and it would not fire.
  ASSERT_TRUE(clock.waitForPending(1));
  arming.join();
  clock.advance(1s);
  // A zero wait only polls: the handler must already have run when advance returned.
  EXPECT_EQ(fired.get_future().wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace ostrel::test
