// `quit` (and the end of input, which is one) answers the commands read
// before it first, waiting at most its grace on the simulated clock; lists
// that come while a catalogue read is under way share the next one.
//
// The sound server is played by a catalogue whose reads are held until the
// test lets them go. A quit that has begun to wait has armed its grace timer,
// the only timer of these runs while the reads are held: the test waits for
// that timer before it lets the reads go, so a quit that did not wait would
// already have ended the run without the answers.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/rig.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const std::string kList = R"({"cmd":"list"})";
const std::string kQuit = R"({"cmd":"quit"})";

platform::sim::Catalogue::ListScript held() {
  platform::sim::Catalogue::ListScript script;
  script.hold = true;
  return script;
}

// Returns once what the strand was doing when called has run: a list
// coroutine whose answer was seen has also finished.
void onStrand(Rig& rig) {
  std::promise<void> ran;
  asio::post(rig.ear->strand(), [&ran] { ran.set_value(); });
  ran.get_future().wait();
}

std::vector<std::string> appsLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (Json::parse(line)["ev"] == "apps") out.push_back(line);
  return out;
}

TEST(Quit, AnswersTheCommandsReadBeforeItFirst) {
  struct Row {
    std::vector<std::string> lines;  // sent before the quit
    std::vector<std::string> names;  // what the exit finds written
  };
  const Row rows[] = {
      {{kList}, {"apps"}},
      {{kList, kList, kList}, {"apps", "apps", "apps"}},
      // A command with no answer of its own does not end the wait early. (A
      // watch that is switched on is left out: whether its first report is
      // written depends on whether the list's read ended first, by design.)
      {{R"({"cmd":"watch","on":false})", kList}, {"apps"}},
      // The start resolves its app on the held catalogue; the quit that
      // comes meanwhile lets it open nothing, and it still ends in stopped.
      {{R"({"cmd":"start","locale":"en_US","pid":501})", kList}, {"apps", "stopped"}},
      {{kList, R"({"cmd":"stop"})", R"({"cmd":"nope"})"}, {"stopped", "error", "apps"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines.front() + " ... " + row.lines.back());
    Rig rig;
    rig.world->catalogue->script(held());
    for (const auto& line : row.lines) rig.send(line);
    ASSERT_TRUE(rig.world->catalogue->waitForListReads(1));
    rig.send(kQuit);
    ASSERT_TRUE(rig.clock().waitForPending(1));
    EXPECT_EQ(rig.exits(), 0u);
    rig.world->catalogue->script({});
    const auto lines = rig.waitForExit();
    ASSERT_TRUE(lines);
    auto names = rig.names(*lines);
    // Lists and polls answer in the order their reads end.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "apps"; });
    auto expected = row.names;
    std::stable_partition(expected.begin(), expected.end(), [](const std::string& n) { return n != "apps"; });
    EXPECT_EQ(names, expected);
    EXPECT_EQ(rig.world->input->records().startCalls, 0u);
    rig.expectNothingCaptures();
  }
}

// A read that never ends keeps the quit no longer than its grace.
TEST(Quit, WaitsNoLongerThanItsGrace) {
  Rig rig;
  rig.world->catalogue->script(held());
  rig.send(kList);
  ASSERT_TRUE(rig.world->catalogue->waitForListReads(1));
  rig.send(kQuit);
  ASSERT_TRUE(rig.clock().waitForPending(1));
  rig.clock().advance(2s - 1ns);
  EXPECT_EQ(rig.clock().pending(), 1u);
  EXPECT_EQ(rig.exits(), 0u);
  rig.clock().advance(1ns);
  const auto lines = rig.waitForExit();
  ASSERT_TRUE(lines);
  EXPECT_EQ(appsLines(*lines).size(), 0u);
  // Let go, the read still answers; nothing is left blocked on the pool.
  rig.world->catalogue->script({});
  ASSERT_TRUE(rig.wire.waitForEvents("apps"));
}

// The grace counts from the last answer, not from the quit: a slow machine
// still answering the commands before the quit is not cut short, while one
// that stops answering holds the process a whole grace and no more.
TEST(Quit, WaitsAWholeGraceAfterEachAnswer) {
  Rig rig;
  rig.world->catalogue->script(held());
  rig.send(kList);
  ASSERT_TRUE(rig.world->catalogue->waitForListReads(1));
  rig.send(kList);  // gathers on the second read
  rig.send(kQuit);
  ASSERT_TRUE(rig.clock().waitForPending(1));
  rig.clock().advance(1500ms);
  // The first read ends and its list is answered; the second read is held.
  platform::sim::Catalogue::ListScript second = held();
  second.holdAfter = 1;
  rig.world->catalogue->script(second);
  ASSERT_TRUE(rig.wire.waitForEvents("apps"));
  onStrand(rig);
  // 2.5 s after the quit, 1 s after the answer: the grace fires and finds
  // the answer too recent, so it waits on.
  rig.clock().advance(1s);
  ASSERT_TRUE(rig.clock().waitForPending(1));
  EXPECT_EQ(rig.exits(), 0u);
  rig.clock().advance(1s - 1ns);
  EXPECT_EQ(rig.exits(), 0u);
  // 2 s after the answer with none since, the quit gives up on the second.
  rig.clock().advance(1ns);
  const auto lines = rig.waitForExit();
  ASSERT_TRUE(lines);
  EXPECT_EQ(appsLines(*lines).size(), 1u);
  rig.world->catalogue->script({});
  ASSERT_TRUE(rig.wire.waitForEvents("apps", 2));
}

// Lists that come while a read is under way share the read after it: the
// flood costs two reads, each list gets its own answer, and none is
// answered from the read that began before it came.
TEST(Quit, AFloodOfListsSharesReadsAndIsAnsweredInFull) {
  constexpr std::size_t kFlood = 2000;
  Rig rig;
  rig.world->catalogue->script(held());
  rig.send(kList);
  ASSERT_TRUE(rig.world->catalogue->waitForListReads(1));
  // Made while the first read waits on the server, before the others come.
  rig.world->catalogue->remove(kHelperObject);
  for (std::size_t i = 0; i < kFlood; ++i) rig.send(kList);
  rig.send(kQuit);
  ASSERT_TRUE(rig.clock().waitForPending(1));
  rig.world->catalogue->script({});
  const auto lines = rig.waitForExit();
  ASSERT_TRUE(lines);
  const auto answers = appsLines(*lines);
  ASSERT_EQ(answers.size(), kFlood + 1);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    ASSERT_EQ(Json::parse(answers[i])["apps"].size(), 1u) << i;
  }
  EXPECT_EQ(rig.world->catalogue->listReads(), 2u);
}

}  // namespace
}  // namespace ostrel::test
