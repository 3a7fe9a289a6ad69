#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "sim_speech.hpp"
#include "transcription/track.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;
using platform::AssetStatus;
using platform::sim::AssetScript;

// Short, so a scripted download that waits for two progress reads takes a
// fraction of a second, yet long enough that the call always gets to cancel
// the reporter within one pause of the download's end, even on a loaded
// machine under a sanitizer.
constexpr std::chrono::milliseconds kInterval{100};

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
  // The reporter's values before the download returns, then at most one more.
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

TEST_P(EnsureAssets, DecidesAndReports) {
  const Row& r = GetParam();
  engine().setAssets("de-CH", r.script);
  EXPECT_EQ(Track::ensureAssets("de-CH", wire_.sink(), kInterval), r.answer);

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
  ASSERT_GE(reported.size(), r.reported.size());
  EXPECT_LE(reported.size(), r.reported.size() + 1);
  // Exactly as the platform reports them: no rounding.
  for (std::size_t i = 0; i < r.reported.size(); ++i) EXPECT_EQ(reported[i], r.reported[i]);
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
                          {1.0 / 3, 2.0 / 3}},
                      Row{"downloadFailsAtOnce",
                          download({0.5}, 0, kOffline),
                          false,
                          {downloadError("The network is offline.")},
                          true,
                          {}},
                      Row{"downloadFailsLater",
                          download({0.25}, 1, kOffline),
                          false,
                          {downloadError("The network is offline.")},
                          true,
                          {0.25}},
                      // A value the writer cannot write costs only its own event.
                      Row{"unwritableProgress", download({kNaN}, 1), true, {kInstalled}, true, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// A held download keeps the reporter going at its pace until released; the
// outcome is still the last event.
TEST_F(SimSpeechTest, ReportsUntilTheDownloadEnds) {
  AssetScript a = download({0.5}, 0);
  a.hold = true;
  engine().setAssets(a);
  std::thread releasing([&] {
    wire_.waitForEvents("assets", 4);
    engine().releaseDownloads();
  });
  EXPECT_TRUE(Track::ensureAssets("en-US", wire_.sink(), std::chrono::milliseconds(5)));
  releasing.join();
  const std::vector<json> events = wire_.events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front()["progress"], 0);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["progress"], 0.5);
  EXPECT_EQ(events.back(), kInstalled);
}

}  // namespace
}  // namespace ostrel::test
