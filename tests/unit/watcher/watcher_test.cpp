// `list`, `watch` and the watcher's chain of polls, on a scripted catalogue.
//
// Polls are counted, not timed: every catalogue read begins with one size
// query, and a chain's next read is scheduled only once its poll has written,
// so once read n + 1 of one chain has begun, the poll that made read n has
// finished writing. Reads run on the shared pool, off Ear's strand; each
// catalogue change here is one scripted step, so a read sees it whole or not
// at all.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/ear.hpp"
#include "processes/sim_world.hpp"
#include "support/event_capture.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WatcherTest : public SimWorldTest {
 protected:
  void TearDown() override {
    if (ear) run(R"({"cmd":"watch","on":false})");
    ear.reset();
    SimWorldTest::TearDown();
  }

  void makeEar(Clock::duration interval) {
    Ear::Options options;
    options.watchInterval = interval;
    options.exit = [] {};
    options.events = wire.sink();
    ear = std::make_shared<Ear>(std::move(options));
  }

  // Runs `body` as one operation on Ear's strand and returns when it is done.
  // Nothing here holds Ear: only the test owns it.
  void onStrand(std::function<asio::awaitable<void>()> body) {
    auto done = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        ear->strand(),
        [body = std::move(body), done]() -> asio::awaitable<void> {
          co_await body();
          done->set_value();
        },
        asio::detached);
    done->get_future().get();
  }

  void run(const std::string& line) {
    auto command = Command::parse(line);
    ASSERT_TRUE(command) << line;
    onStrand([e = ear.get(), c = *command] { return e->handle(c); });
  }

  // Runs `change` between two operations of Ear.
  void between(std::function<void()> change) {
    onStrand([change = std::move(change)]() -> asio::awaitable<void> {
      change();
      co_return;
    });
  }

  // Waits until `count` more catalogue reads have begun.
  void awaitReads(std::uint64_t count) {
    const auto target = catalogue().listReads() + count;
    ASSERT_TRUE(catalogue().waitForListReads(target)) << "polls stopped";
  }

  // Gaps between consecutive catalogue reads from read `first` on.
  std::vector<Clock::duration> gapsFrom(std::size_t first) {
    const auto times = catalogue().listReadTimes();
    std::vector<Clock::duration> gaps;
    for (std::size_t i = first + 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    return gaps;
  }

  std::size_t appsEvents() { return wire.events("apps").size(); }

  std::vector<std::string> bundlesOf(const nlohmann::json& event) {
    std::vector<std::string> out;
    for (const auto& entry : event.at("apps")) out.push_back(entry.at("bundle"));
    return out;
  }

  void setTwoApps() {
    catalogue().set({{.id = 1, .pid = 10, .bundle = "org.example.player"},
                     {.id = 2, .pid = 20, .bundle = "us.zoom.xos"}});
    apps().launch({.pid = 10, .bundle = "org.example.player", .name = "Player"});
    apps().launch({.pid = 20, .bundle = "us.zoom.xos", .name = "Zoom"});
  }

  EventCapture wire;
  std::shared_ptr<Ear> ear;
};

TEST_F(WatcherTest, ListWritesTheWholeCatalogue) {
  makeEar(1h);
  catalogue().set({{.id = 1, .pid = 10, .bundle = "org.example.idle"},
                   {.id = 2, .pid = 20, .bundle = "com.google.Chrome", .input = 1, .output = 1},
                   {.id = 3, .pid = 30, .bundle = std::nullopt, .output = 1}});
  apps().setCommand(30, "pw-play");
  run(R"({"cmd":"list"})");
  EXPECT_EQ(wire.lines(),
            std::vector<std::string>{
                R"({"apps":[)"
                R"({"bundle":"com.google.Chrome","meeting":true,"mic":true,"name":"com.google.Chrome","output":true,"pid":20},)"
                R"({"bundle":"","meeting":false,"mic":false,"name":"pw-play","output":true,"pid":30},)"
                R"({"bundle":"org.example.idle","meeting":false,"mic":false,"name":"org.example.idle","output":false,"pid":10})"
                R"(],"ev":"apps"})"});
  // list starts no polls.
  EXPECT_EQ(catalogue().listReads(), 1u);
}

TEST_F(WatcherTest, OnArgument) {
  struct Case {
    const char* line;
    bool on;
  };
  const Case cases[] = {
      {R"({"cmd":"watch"})", true},
      {R"({"cmd":"watch","on":true})", true},
      {R"({"cmd":"watch","on":"false"})", true},
      {R"({"cmd":"watch","on":0})", true},
      {R"({"cmd":"watch","on":null})", true},
      {R"({"cmd":"watch","on":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    world->catalogue = std::make_shared<platform::sim::Catalogue>();
    platform::install(platform::sim::makePlatform(world));
    setTwoApps();
    makeEar(1h);
    wire.clear();
    run(c.line);
    // Switching on polls within the command; switching off reads nothing.
    EXPECT_EQ(appsEvents(), c.on ? 1u : 0u);
    EXPECT_EQ(catalogue().listReads(), c.on ? 1u : 0u);
  }
}

TEST_F(WatcherTest, EmptyCatalogueAtStartWritesNothing) {
  makeEar(5ms);
  run(R"({"cmd":"watch"})");
  awaitReads(3);
  EXPECT_TRUE(wire.lines().empty());
}

TEST_F(WatcherTest, ReportsTheWholeCatalogueOncePerChange) {
  makeEar(5ms);
  setTwoApps();
  run(R"({"cmd":"watch"})");
  ASSERT_EQ(appsEvents(), 1u);  // written within the command
  awaitReads(3);
  EXPECT_EQ(appsEvents(), 1u);

  // The player starts playing: it moves to the front of the catalogue.
  between([&] {
    catalogue().update({.id = 1, .pid = 10, .bundle = "org.example.player", .output = 1});
  });
  ASSERT_TRUE(wire.waitForEvents("apps", 2));
  auto events = wire.events("apps");
  EXPECT_EQ(bundlesOf(events[1]), (std::vector<std::string>{"org.example.player", "us.zoom.xos"}));
  EXPECT_EQ(events[1]["apps"][0]["output"], true);
  EXPECT_EQ(events[1]["apps"][1]["meeting"], true);
  awaitReads(3);
  EXPECT_EQ(appsEvents(), 2u);

  // A name change alone is a change; an empty catalogue after a full one too.
  between([&] { apps().terminate(20); });
  ASSERT_TRUE(wire.waitForEvents("apps", 3));
  EXPECT_EQ(wire.events("apps")[2]["apps"][1]["name"], "us.zoom.xos");
  between([&] { catalogue().set({}); });
  ASSERT_TRUE(wire.waitForEvents("apps", 4));
  EXPECT_EQ(wire.lines().back(), R"({"apps":[],"ev":"apps"})");
  awaitReads(3);
  EXPECT_EQ(appsEvents(), 4u);
}

TEST_F(WatcherTest, ListResetsWhatTheWatcherComparesWith) {
  makeEar(5ms);
  setTwoApps();
  // With the watcher off: a later watch finds nothing new.
  run(R"({"cmd":"list"})");
  run(R"({"cmd":"watch"})");
  awaitReads(3);
  EXPECT_EQ(appsEvents(), 1u);

  // With the watcher on: list reports the change (a poll whose read ran
  // beside list's may report it too), and the watcher stays silent after.
  onStrand([this]() -> asio::awaitable<void> {
    catalogue().remove(1);
    co_await ear->handle(*Command::parse(R"({"cmd":"list"})"));
  });
  const auto reported = appsEvents();
  ASSERT_GE(reported, 2u);
  EXPECT_EQ(bundlesOf(wire.events("apps").back()), std::vector<std::string>{"us.zoom.xos"});
  awaitReads(3);
  EXPECT_EQ(appsEvents(), reported);
}

TEST_F(WatcherTest, EachPollSchedulesExactlyOneSuccessor) {
  constexpr auto kInterval = 20ms;
  makeEar(kInterval);
  run(R"({"cmd":"watch"})");
  awaitReads(4);
  // One chain: no timer fires early, so consecutive reads lie at least one
  // interval apart. A second successor anywhere would break this.
  for (auto gap : gapsFrom(0)) EXPECT_GE(gap, kInterval);
}

TEST_F(WatcherTest, ChainsRunSideBySideAndAllEndWhenSwitchedOff) {
  constexpr auto kInterval = 25ms;
  makeEar(kInterval);
  setTwoApps();
  run(R"({"cmd":"watch"})");
  const auto secondChain = catalogue().listReads();
  run(R"({"cmd":"watch"})");
  EXPECT_EQ(appsEvents(), 1u);  // the second chain's first poll saw no change
  awaitReads(6);
  const auto gaps = gapsFrom(secondChain - 1);
  EXPECT_LT(*std::min_element(gaps.begin(), gaps.end()), kInterval) << "only one chain polls";

  // Both chains poll after the change; only the first one to poll reports it.
  between([&] { catalogue().remove(2); });
  awaitReads(3);
  EXPECT_EQ(appsEvents(), 2u);

  run(R"({"cmd":"watch","on":false})");
  // Nothing can be counted while no chain polls: the only witness of their
  // end is a window with no reads, ten intervals long.
  const auto afterOff = catalogue().listReads();
  EXPECT_FALSE(catalogue().waitForListReads(afterOff + 1, 10 * kInterval));

  // A new chain now polls alone: the old ones ended rather than idling on.
  const auto restart = catalogue().listReads();
  run(R"({"cmd":"watch"})");
  awaitReads(3);
  for (auto gap : gapsFrom(restart)) EXPECT_GE(gap, kInterval);
  EXPECT_EQ(appsEvents(), 2u);  // what was reported last is kept across off and on
}

// A catalogue read that waits on the sound server (a server restarting)
// holds up neither `stop` nor `quit`: the read runs off Ear's strand.
TEST_F(WatcherTest, StopAndQuitDoNotWaitBehindACatalogueRead) {
  std::promise<void> exited;
  Ear::Options options;
  options.watchInterval = 1h;
  options.exit = [&exited] { exited.set_value(); };
  options.events = wire.sink();
  ear = std::make_shared<Ear>(std::move(options));
  setTwoApps();
  platform::sim::Catalogue::ListScript held;
  held.hold = true;
  catalogue().script(held);
  ear->post(*Command::parse(R"({"cmd":"list"})"));
  ear->post(*Command::parse(R"({"cmd":"watch"})"));
  ASSERT_TRUE(catalogue().waitForListReads(2));
  ear->post(*Command::parse(R"({"cmd":"stop"})"));
  EXPECT_TRUE(wire.waitForEvents("stopped"));
  ear->post(*Command::parse(R"({"cmd":"quit"})"));
  EXPECT_EQ(exited.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(appsEvents(), 0u);
  // Released, the reads finish and list reports.
  catalogue().script({});
  ASSERT_TRUE(wire.waitForEvents("apps"));
  EXPECT_EQ(wire.events("apps")[0]["apps"].size(), 2u);
}

// A poll whose read throws is reported; the chain goes on polling.
TEST_F(WatcherTest, AFailedPollIsReportedAndTheChainGoesOn) {
  makeEar(5ms);
  setTwoApps();
  platform::sim::Catalogue::ListScript throwing;
  throwing.throwText = "catalogue unreadable";
  catalogue().script(throwing);
  run(R"({"cmd":"watch"})");
  EXPECT_EQ(wire.lines(),
            std::vector<std::string>{R"({"ev":"error","message":"catalogue unreadable","where":"cmd"})"});
  ASSERT_TRUE(wire.waitForEvents("error", 2));
  between([&] { catalogue().script({}); });
  ASSERT_TRUE(wire.waitForEvents("apps"));
  EXPECT_EQ(wire.events("apps")[0]["apps"].size(), 2u);
}

TEST_F(WatcherTest, PendingPollsHoldEarOnlyWeakly) {
  makeEar(1h);
  run(R"({"cmd":"watch"})");
  std::weak_ptr<Ear> weak = ear;
  ear.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ostrel::test
