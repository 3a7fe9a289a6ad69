// `list`, `watch` and the watcher's chain of polls, on a scripted catalogue
// and the simulated clock.
//
// Polls are counted, not timed: each catalogue read is one poll. A poll's
// timer fires while the test advances the clock and hands the poll to Ear's
// strand; the poll reads the catalogue on the shared pool, writes on the
// strand and only then arms its successor, so once every live chain has a
// timer pending again, every poll that fell due has read and written
// everything. Catalogue changes are made on the strand, so no poll ever sees
// half of one.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/ear.hpp"
#include "platform/guard.hpp"
#include "processes/sim_world.hpp"
#include "support/event_capture.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 2s;

class WatcherTest : public SimWorldTest {
 protected:
  void SetUp() override {
    SimWorldTest::SetUp();
    // As at start-up: failures caught anywhere are reported on the events.
    platform::setFailureReporter([sink = wire.sink()](std::string_view where, std::string_view message) {
      sink->error(where, message);
    });
    makeEar();
  }
  void TearDown() override {
    if (ear) run(R"({"cmd":"watch","on":false})");
    ear.reset();
    platform::setFailureReporter(nullptr);
    SimWorldTest::TearDown();
  }

  void makeEar() {
    Ear::Options options;
    options.platform = simulated;
    options.watchInterval = kInterval;
    options.exit = [] {};
    options.events = wire.sink();
    ear = std::make_shared<Ear>(std::move(options));
  }

  // Runs `body` as one operation on Ear's strand and returns when it is done.
  // Nothing here holds Ear: only the test owns it.
  void onStrand(std::function<asio::awaitable<void>()> body) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(
        ear->strand(),
        [body = std::move(body), done]() -> asio::awaitable<void> {
          co_await body();
          done->set_value();
        },
        asio::detached);
    finished.get();
  }

  void run(const std::string& line) {
    auto command = Command::parse(line);
    ASSERT_TRUE(command) << line;
    onStrand([e = ear.get(), c = *command] { return e->handle(c); });
    // Each `watch` starts a chain of its own; switching off ends them all.
    if (command->cmd() == "watch") chains_ = command->boolean("on").value_or(true) ? chains_ + 1 : 0;
  }

  // Runs `change` between two operations of Ear.
  void between(std::function<void()> change) {
    onStrand([change = std::move(change)]() -> asio::awaitable<void> {
      change();
      co_return;
    });
  }

  // Moves the clock on by `step` and returns once every poll that fell due
  // has run. A poll arms its successor only once it has written, so time
  // moves in half intervals and every poll runs before the next one. A chain
  // that was switched off ends at its next poll, on the strand, without a
  // read.
  void advance(platform::Clock::Duration step) {
    while (step > platform::Clock::Duration::zero()) {
      const auto part = std::min<platform::Clock::Duration>(step, kInterval / 2);
      world->clock->advance(part);
      if (chains_ > 0) {
        ASSERT_TRUE(world->clock->waitForPending(chains_)) << "a poll did not arm its successor";
      }
      between([] {});
      step -= part;
    }
  }

  // The catalogue reads made by the polls that `step` brings due.
  std::uint64_t readsOver(platform::Clock::Duration step) {
    const auto before = catalogue().listReads();
    advance(step);
    return catalogue().listReads() - before;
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
  std::size_t chains_ = 0;  // live polling chains
};

TEST_F(WatcherTest, ListWritesTheWholeCatalogue) {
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
  EXPECT_EQ(world->clock->pending(), 0u);
  EXPECT_EQ(readsOver(10 * kInterval), 0u);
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
    world->clock = std::make_shared<platform::sim::VirtualClock>();
    simulated = platform::sim::makePlatform(world);
    setTwoApps();
    makeEar();
    wire.clear();
    run(c.line);
    // Switching on polls within the command and arms the next poll;
    // switching off reads nothing.
    EXPECT_EQ(appsEvents(), c.on ? 1u : 0u);
    EXPECT_EQ(catalogue().listReads(), c.on ? 1u : 0u);
    EXPECT_EQ(world->clock->pending(), c.on ? 1u : 0u);
  }
}

TEST_F(WatcherTest, EmptyCatalogueAtStartWritesNothing) {
  run(R"({"cmd":"watch"})");
  EXPECT_EQ(readsOver(3 * kInterval), 3u);
  EXPECT_TRUE(wire.lines().empty());
}

TEST_F(WatcherTest, ReportsTheWholeCatalogueOncePerChange) {
  setTwoApps();
  run(R"({"cmd":"watch"})");
  ASSERT_EQ(appsEvents(), 1u);  // written within the command
  EXPECT_EQ(readsOver(3 * kInterval), 3u);
  EXPECT_EQ(appsEvents(), 1u);

  // The player starts playing: it moves to the front of the catalogue.
  between([&] {
    catalogue().update({.id = 1, .pid = 10, .bundle = "org.example.player", .output = 1});
  });
  EXPECT_EQ(appsEvents(), 1u);  // nothing before the next poll
  advance(kInterval);
  auto events = wire.events("apps");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(bundlesOf(events[1]), (std::vector<std::string>{"org.example.player", "us.zoom.xos"}));
  EXPECT_EQ(events[1]["apps"][0]["output"], true);
  EXPECT_EQ(events[1]["apps"][1]["meeting"], true);
  advance(3 * kInterval);
  EXPECT_EQ(appsEvents(), 2u);

  // A name change alone is a change; an empty catalogue after a full one too.
  between([&] { apps().terminate(20); });
  advance(kInterval);
  ASSERT_EQ(appsEvents(), 3u);
  EXPECT_EQ(wire.events("apps")[2]["apps"][1]["name"], "us.zoom.xos");
  between([&] { catalogue().set({}); });
  advance(kInterval);
  ASSERT_EQ(appsEvents(), 4u);
  EXPECT_EQ(wire.lines().back(), R"({"apps":[],"ev":"apps"})");
  advance(3 * kInterval);
  EXPECT_EQ(appsEvents(), 4u);
}

TEST_F(WatcherTest, ListResetsWhatTheWatcherComparesWith) {
  setTwoApps();
  // With the watcher off: a later watch finds nothing new.
  run(R"({"cmd":"list"})");
  run(R"({"cmd":"watch"})");
  advance(3 * kInterval);
  EXPECT_EQ(appsEvents(), 1u);

  // With the watcher on: list reports the change (a poll whose read ran
  // beside list's may report it too), and the watcher stays silent after.
  onStrand([this]() -> asio::awaitable<void> {
    catalogue().remove(1);
    co_await ear->handle(*Command::parse(R"({"cmd":"list"})"));
  });
  ASSERT_EQ(appsEvents(), 2u);
  EXPECT_EQ(bundlesOf(wire.events("apps")[1]), std::vector<std::string>{"us.zoom.xos"});
  advance(3 * kInterval);
  EXPECT_EQ(appsEvents(), 2u);
}

// One chain: each poll comes exactly one interval after the one before,
// never earlier, and arms exactly one successor.
TEST_F(WatcherTest, EachPollSchedulesExactlyOneSuccessor) {
  run(R"({"cmd":"watch"})");
  for (int poll = 0; poll < 4; ++poll) {
    SCOPED_TRACE(poll);
    EXPECT_EQ(world->clock->pending(), 1u);
    EXPECT_EQ(readsOver(kInterval - 1ns), 0u);
    EXPECT_EQ(readsOver(1ns), 1u);
  }
}

TEST_F(WatcherTest, ChainsRunSideBySideAndAllEndWhenSwitchedOff) {
  setTwoApps();
  run(R"({"cmd":"watch"})");
  advance(kInterval / 2);
  run(R"({"cmd":"watch"})");
  EXPECT_EQ(appsEvents(), 1u);  // the second chain's first poll saw no change
  EXPECT_EQ(world->clock->pending(), 2u);
  // Each chain polls once per interval, half an interval apart.
  EXPECT_EQ(readsOver(kInterval / 2), 1u);
  EXPECT_EQ(readsOver(kInterval / 2), 1u);
  EXPECT_EQ(readsOver(2 * kInterval), 4u);

  // Both chains poll after the change; only the first one to poll reports it.
  between([&] { catalogue().remove(2); });
  EXPECT_EQ(readsOver(kInterval), 2u);
  EXPECT_EQ(appsEvents(), 2u);

  // Switched off, each chain ends at its next poll, which reads nothing.
  run(R"({"cmd":"watch","on":false})");
  EXPECT_EQ(readsOver(kInterval), 0u);
  EXPECT_EQ(world->clock->pending(), 0u);

  // A new chain now polls alone.
  run(R"({"cmd":"watch"})");
  EXPECT_EQ(readsOver(3 * kInterval), 3u);
  EXPECT_EQ(appsEvents(), 2u);  // what was reported last is kept across off and on
}

// A catalogue read that waits on the sound server (a server restarting)
// holds up no `stop`, and a `quit` no longer than its grace: the read runs
// off Ear's strand.
TEST_F(WatcherTest, StopAndQuitDoNotWaitLongBehindACatalogueRead) {
  std::promise<void> exited;
  Ear::Options options;
  options.platform = simulated;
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
  // The quit's grace is the only timer while the reads are held.
  ASSERT_TRUE(world->clock->waitForPending(1));
  world->clock->advance(2s);
  EXPECT_EQ(exited.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(appsEvents(), 0u);
  // Released, the reads finish and list reports.
  catalogue().script({});
  ASSERT_TRUE(wire.waitForEvents("apps"));
  EXPECT_EQ(wire.events("apps")[0]["apps"].size(), 2u);
}

// A poll whose read throws is reported; the chain goes on polling.
TEST_F(WatcherTest, AFailedPollIsReportedAndTheChainGoesOn) {
  setTwoApps();
  platform::sim::Catalogue::ListScript throwing;
  throwing.throwText = "catalogue unreadable";
  catalogue().script(throwing);
  run(R"({"cmd":"watch"})");
  EXPECT_EQ(wire.lines(),
            std::vector<std::string>{R"({"ev":"error","message":"catalogue unreadable","where":"cmd"})"});
  advance(kInterval);
  EXPECT_EQ(wire.events("error").size(), 2u);
  between([&] { catalogue().script({}); });
  advance(kInterval);
  ASSERT_EQ(appsEvents(), 1u);
  EXPECT_EQ(wire.events("apps")[0]["apps"].size(), 2u);
}

TEST_F(WatcherTest, PendingPollsHoldEarOnlyWeakly) {
  run(R"({"cmd":"watch"})");
  std::weak_ptr<Ear> weak = ear;
  ear.reset();
  EXPECT_TRUE(weak.expired());
  // The poll that comes due finds no Ear and arms nothing.
  world->clock->advance(kInterval);
  EXPECT_EQ(world->clock->pending(), 0u);
}

}  // namespace
}  // namespace ostrel::test
