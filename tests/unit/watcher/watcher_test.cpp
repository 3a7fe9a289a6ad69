// `list`, `watch` and the watcher's chain of polls, on a scripted catalogue
// and the simulated clock.
//
// Polls are counted, not timed: each catalogue read is one poll. A poll's
// timer fires while the test advances the clock and hands the poll to Ear's
// strand; the test then runs an empty operation on the strand, which comes
// after the poll, so once it is done the poll has read and written
// everything. Catalogue changes are made on the strand too, so no poll ever
// sees half of one.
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
#include "support/wire_capture.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 2s;

class WatcherTest : public SimWorldTest {
 protected:
  void SetUp() override {
    SimWorldTest::SetUp();
    makeEar();
  }
  void TearDown() override {
    if (ear) run(R"({"cmd":"watch","on":false})");
    ear.reset();
    SimWorldTest::TearDown();
  }

  void makeEar() {
    Ear::Options options;
    options.watchInterval = kInterval;
    options.exit = [] {};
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
  }

  // Runs `change` between two operations of Ear.
  void between(std::function<void()> change) {
    onStrand([change = std::move(change)]() -> asio::awaitable<void> {
      change();
      co_return;
    });
  }

  // Moves the clock on by `step` and returns once every poll that fell due
  // has run. A poll arms its successor on the strand, after its timer has
  // fired, so time moves in half intervals and every poll runs before the
  // next one.
  void advance(platform::Clock::Duration step) {
    while (step > platform::Clock::Duration::zero()) {
      const auto part = std::min<platform::Clock::Duration>(step, kInterval / 2);
      world->clock->advance(part);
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

  WireCapture wire;
  std::shared_ptr<Ear> ear;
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
    platform::install(platform::sim::makePlatform(world));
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

  // With the watcher on: the change reaches the parent through list only.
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
