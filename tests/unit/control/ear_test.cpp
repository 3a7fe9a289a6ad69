// The dispatcher: routing by exact name, quit, one operation at a time, and
// the strand released while a branch awaits blocking work on the pool.
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/await.hpp"
#include "control/ear.hpp"
#include "support/event_capture.hpp"

namespace ostrel {
namespace {

// Every test builds an Ear with makeEar, turns JSON lines into Command values and posts them, or
// spawns a coroutine on the Ear's strand. Answers arrive asynchronously, so a test waits on an
// EventCapture or a future before it looks at the result. The waits on futures have a 20-second
// bound, which makes a lost answer a failed check and not a hang. State that can outlive a test
// body, such as promises and latches, is held by shared pointers that the callbacks copy.
Command command(const std::string& line) {
  auto parsed = Command::parse(line);
  EXPECT_TRUE(parsed) << line;
  return *parsed;
}

// The default exit hook does nothing, so only a test that watches for the end of a run has to pass
// one.
std::shared_ptr<Ear> makeEar(EventSinkRef events, std::function<void()> exit = [] {}) {
  Ear::Options options;
  options.exit = std::move(exit);
  options.events = std::move(events);
  return std::make_shared<Ear>(std::move(options));
}

TEST(EarRouting, AnswersNamesWithoutABranch) {
  // Near misses of real names: case, a trailing space and an empty name all count, and the message
  // repeats the name unchanged, line feed included.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"List"})", "unknown command List"},
      {R"({"cmd":""})", "unknown command "},
      {R"({"cmd":"QUIT"})", "unknown command QUIT"},
      {R"({"cmd":"list "})", "unknown command list "},
      {R"({"cmd":"a/b\n"})", "unknown command a/b\n"},
  };
  test::EventCapture capture;
  const auto ear = makeEar(capture.sink());
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    // Without this the answer to the previous case would still be there, so the wait would return
    // at once and the count of one would fail.
    capture.clear();
    ear->post(command(line));
    ASSERT_TRUE(capture.waitForEvents("error"));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], nlohmann::json({{"ev", "error"}, {"where", "cmd"}, {"message", message}}));
  }
}

TEST(EarRouting, StopWithoutSessionWritesStoppedZero) {
  test::EventCapture capture;
  // The test's only pointer to this Ear is a temporary that is gone after this statement, so the
  // answer has to come without the test keeping the Ear alive.
  makeEar(capture.sink())->post(command(R"({"cmd":"stop"})"));
  ASSERT_TRUE(capture.waitForEvents("stopped"));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{R"({"ev":"stopped","seconds":0})"});
}

TEST(EarRouting, QuitEndsThroughTheExitHook) {
  // The hook shares ownership of the promise, so a late call after the wait has timed out still
  // finds it alive.
  auto exited = std::make_shared<std::promise<void>>();
  auto done = exited->get_future();
  test::EventCapture capture;
  const auto ear = makeEar(capture.sink(), [exited] { exited->set_value(); });
  ear->post(command(R"({"cmd":"quit","extra":1})"));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(EarConcurrency, CommandsFromManyThreadsAreAllAnswered) {
  test::EventCapture capture;
  const auto ear = makeEar(capture.sink());
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it while earlier threads are
  // still running.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ear, t] {
      for (int i = 0; i < kPerThread; ++i) ear->post(command(R"({"cmd":"x)" + std::to_string(t) + "\"}"));
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(capture.waitForEvents("error", kThreads * kPerThread));
  int counts[kThreads] = {};
  // The last character of the message is the thread number: "unknown command x2" adds one to
  // counts[2]. This works only while thread numbers have a single digit.
  for (const auto& e : capture.events()) ++counts[e["message"].get<std::string>().back() - '0'];
  for (int c : counts) EXPECT_EQ(c, kPerThread);
}

// A branch awaiting blocking work releases the strand: a command posted
// meanwhile is answered before the work is let go. The detached coroutine
// owns everything it touches, so a test that gives up early leaves it
// nothing dangling.
TEST(EarConcurrency, StrandIsFreeWhileABranchAwaitsThePool) {
  test::EventCapture capture;
  const auto ear = makeEar(capture.sink());
  auto release = std::make_shared<std::latch>(1);
  auto resumedOnStrand = std::make_shared<std::promise<bool>>();
  auto result = resumedOnStrand->get_future();

  asio::co_spawn(
      ear->strand(),
      [release, resumedOnStrand, ear]() -> asio::awaitable<void> {
        auto work = [release] {
          release->wait();
          return 42;
        };
        const int value = co_await onPool(work);
        // True needs both halves: the value came back from the pool, and the coroutine went on
        // running on the strand after the await.
        resumedOnStrand->set_value(value == 42 && ear->strand().running_in_this_thread());
      },
      asio::detached);

  ear->post(command(R"({"cmd":"ping"})"));
  // The outcome is only stored here and asserted after the latch is released; a fatal assertion at
  // this point would leave the pool thread blocked on the latch.
  const bool answered = capture.waitForEvents("error");  // while the work still blocks
  release->count_down();
  ASSERT_TRUE(answered);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(OnPool, RunsOffTheStrandAndCarriesExceptions) {
  test::EventCapture capture;
  const auto ear = makeEar(capture.sink());
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto result = outcome->get_future();
  asio::co_spawn(
      ear->strand(),
      [outcome, ear]() -> asio::awaitable<void> {
        // Captures an owning pointer: AddressSanitizer catches a double release.
        auto where = [ear] { return !ear->strand().running_in_this_thread(); };
        const bool offStrand = co_await onPool(where);
        std::string what;
        try {
          // Thrown inside the work given to the pool, the exception has to surface at the co_await
          // below. If it were lost, the outcome would be "off:" with no text after it.
          auto fail = []() -> int { throw std::runtime_error("boom"); };
          co_await onPool(fail);
        } catch (const std::exception& e) {
          what = e.what();
        }
        outcome->set_value((offStrand ? "off:" : "on:") + what);
      },
      asio::detached);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), "off:boom");
}

}  // namespace
}  // namespace ostrel
