#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <future>
#include <thread>

#include "sim_speech.hpp"
#include "transcription/track.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;
using platform::AssetStatus;
using platform::sim::AssetScript;

constexpr std::chrono::milliseconds kInterval{500};

const json kInstalled = {{"ev", "assets"}, {"status", "installed"}};

json downloadError(const char* description) {
  return {{"ev", "error"},
          {"message", std::string("Could not download the speech model: ") + description},
          {"where", "speech"}};
}

bool isProgress(const json& e) { return e["ev"] == "assets" && e["status"] == "downloading"; }

struct Row {
  const char* name;
  AssetScript script;
  bool answer;
  // Without a download: all the events. With one: the last event, after
  // "downloading" 0 and the reporter's events.
  std::vector<json> events;
  bool downloads = false;
  // The reporter's values: one per interval until the download returns, then
  // the last one its cancellation lets out.
  std::vector<double> reported = {};
};

AssetScript status(AssetStatus s) {
  AssetScript a;
  a.status = s;
  return a;
}

AssetScript download(std::vector<double> progress, std::size_t reads,
                     std::optional<platform::Error> failure = std::nullopt) {
  AssetScript a = status(AssetStatus::supported);
  a.progress = std::move(progress);
  a.finishAfterReads = reads;
  a.downloadFailure = std::move(failure);
  return a;
}

class EnsureAssets : public SimSpeechTest, public ::testing::WithParamInterface<Row> {};

// The call blocks until the download returns, and the scripted download
// returns after its progress was read the scripted number of times: the test
// advances the clock one interval per read, each read a reporter event.
TEST_P(EnsureAssets, DecidesAndReports) {
  const Row& r = GetParam();
  engine().setAssets("de-CH", r.script);
  std::promise<bool> answer;
  std::thread call([&] { answer.set_value(Track::ensureAssets(*simulated_, "de-CH", wire_.sink(), kInterval)); });
  if (r.downloads) {
    for (std::size_t read = 0; read < r.script.finishAfterReads; ++read) {
      if (!clock().waitForPending(1)) {
        ADD_FAILURE() << "no reporter";
        break;
      }
      clock().advance(kInterval);
    }
  }
  call.join();
  EXPECT_EQ(answer.get_future().get(), r.answer);
  EXPECT_EQ(clock().pending(), 0u);  // the reporter is gone

  const std::vector<json> events = wire_.events();
  const auto probes = engine().transcribers();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(probes[0].probe);
  EXPECT_EQ(probes[0].locale, "de-CH");
  const bool asksForRequest =
      r.script.status != AssetStatus::installed && r.script.status != AssetStatus::unsupported;
  EXPECT_EQ(engine().installationRequests(), asksForRequest ? 1u : 0u);
  if (!r.downloads) {
    EXPECT_EQ(events, r.events);
    return;
  }

  // "downloading" with the integer 0, the reporter, then the outcome last.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(isProgress(events.front()));
  EXPECT_TRUE(events.front()["progress"].is_number_integer());
  EXPECT_EQ(events.front()["progress"], 0);
  EXPECT_EQ(events.back(), r.events.back());
  std::vector<double> reported;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(isProgress(events[i])) << events[i].dump();
    EXPECT_TRUE(events[i]["progress"].is_number_float());
    reported.push_back(events[i]["progress"].get<double>());
  }
  // Exactly as the platform reports them: no rounding.
  EXPECT_EQ(reported, r.reported);
}

const platform::Error kOffline{"org.example.net", -1009, "The network is offline."};
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, EnsureAssets,
    ::testing::Values(Row{"installed", status(AssetStatus::installed), true, {kInstalled}},
                      Row{"unsupported",
                          status(AssetStatus::unsupported),
                          false,
                          {{{"ev", "assets"}, {"locale", "de-CH"}, {"status", "unsupported"}}}},
                      Row{"requestFails",
                          [] {
                            AssetScript a = status(AssetStatus::supported);
                            a.requestFailure = kOffline;
                            return a;
                          }(),
                          false,
                          {downloadError("The network is offline.")}},
                      Row{"nothingToInstall",
                          [] {
                            AssetScript a = status(AssetStatus::downloading);
                            a.nothingToInstall = true;
                            return a;
                          }(),
                          true,
                          {kInstalled}},
                      // Two reporter events while the download runs, like 1.2 s at 0.5 s.
                      Row{"downloads",
                          download({1.0 / 3, 2.0 / 3, 0.9}, 2),
                          true,
                          {kInstalled},
                          true,
                          {1.0 / 3, 2.0 / 3, 0.9}},
                      Row{"downloadFailsAtOnce",
                          download({0.5}, 0, kOffline),
                          false,
                          {downloadError("The network is offline.")},
                          true,
                          {0.5}},
                      Row{"downloadFailsLater",
                          download({0.25}, 1, kOffline),
                          false,
                          {downloadError("The network is offline.")},
                          true,
                          {0.25, 0.25}},
                      // A value the writer cannot write costs only its own event.
                      Row{"unwritableProgress", download({kNaN}, 1), true, {kInstalled}, true, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// A held download keeps the reporter going at its pace, one event per
// interval and none in between, until released; the outcome is still the
// last event.
TEST_F(SimSpeechTest, ReportsEveryIntervalUntilTheDownloadEnds) {
  AssetScript a = download({0.5}, 0);
  a.hold = true;
  engine().setAssets(a);
  std::promise<bool> answer;
  std::thread call([&] { answer.set_value(Track::ensureAssets(*simulated_, "en-US", wire_.sink(), kInterval)); });
  const bool armed = clock().waitForPending(1);
  if (armed) {
    for (int i = 0; i < 3; ++i) {
      clock().advance(kInterval - std::chrono::nanoseconds(1));
      EXPECT_EQ(wire_.events().size(), std::size_t(1 + i));
      clock().advance(std::chrono::nanoseconds(1));
      EXPECT_EQ(wire_.events().size(), std::size_t(2 + i));
    }
  }
  engine().releaseDownloads();
  call.join();
  ASSERT_TRUE(armed) << "no reporter";
  EXPECT_TRUE(answer.get_future().get());
  const std::vector<json> events = wire_.events();
  ASSERT_EQ(events.size(), 6u);  // 0, three at 0.5, the last one at 0.5, installed
  EXPECT_EQ(events.front()["progress"], 0);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["progress"], 0.5);
  EXPECT_EQ(events.back(), kInstalled);
}

}  // namespace
}  // namespace ostrel::test
