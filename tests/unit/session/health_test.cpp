// Health events of a running session on the simulated platform, driven
// 100 ms of audio at a time on the virtual clock: each state begins at its
// threshold and not a check before, is written once, ends with "ok", and
// nothing is written when the parent did not ask.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/health.hpp"
#include "session/session.hpp"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kStepFrames = 4800;  // 100 ms at 48 kHz

// What the world does during one 100 ms step.
struct Step {
  float mic = 0.1f;                  // every microphone sample ...
  double micFullScale = 0;           // ... but this share of them at 1.0
  std::optional<float> app = 0.1f;   // every sample the app plays; nothing: it delivers nothing
  bool muted = false;                // the system's mute of the microphone
  bool playing = true;               // the app's process runs output
  bool held = false;                 // the recognisers read nothing
};
using Script = std::function<Step(int ms)>;

// A health event and the clock time (ms) of the check that wrote it.
struct Seen {
  int at;
  std::string track;
  std::string state;
  double t;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.at << " ms: " << s.track << " " << s.state << " t=" << s.t << "}";
}

BufferRef micBuffer(const Step& s) {
  std::vector<float> samples(kStepFrames, s.mic);
  const auto loud = static_cast<std::size_t>(s.micFullScale * kStepFrames);
  for (std::size_t i = 0; i < loud; ++i) samples[i * kStepFrames / loud] = 1.0f;
  return monoBuffer(samples);
}

struct Outcome {
  std::vector<Seen> seen;
  Json started;
  bool afterStopped = false;  // a health event came after `stopped`
};

// Runs a session of `mode` through `script` for `untilMs`, with health
// events asked for or not.
Outcome run(const std::string& mode, const Script& script, int untilMs, bool health = true) {
  Rig rig;
  auto session = std::make_shared<Session>(rig.simulated, mode, rig.wire.sink());
  session->setEchoCancel(false);  // one analyser input per captured buffer
  session->setHealth(health);
  EXPECT_TRUE(session->start({kAppObject}, "en_US"));
  const bool meeting = mode == Session::kMeetingMode;

  Outcome out;
  std::size_t pushed = 0;  // inputs handed to the analysers
  std::size_t written = 0;
  Step was;
  for (int ms = 0; ms < untilMs; ms += 100) {
    const Step s = script(ms);
    if (s.held != was.held) rig.world->speech->holdReading(s.held);
    if (s.muted != was.muted) rig.world->input->setMuted(s.muted);
    if (s.playing != was.playing) {
      rig.world->catalogue->update(
          {.id = kAppObject, .pid = kAppPid, .bundle = "com.example.meet", .output = s.playing ? 1u : 0u});
    }
    was = s;
    EXPECT_EQ(rig.world->input->deliver(micBuffer(s)), 1u);
    ++pushed;
    const bool fed = meeting && s.app;
    if (fed) {
      EXPECT_EQ(rig.world->taps->feedSamples(std::vector<float>(kStepFrames, *s.app)), 1u);
    }
    // Unless the test holds them, the recognisers keep up: no backlog
    // beyond what this step adds.
    if (!s.held) {
      EXPECT_TRUE(rig.world->speech->waitForReceived(pushed));
    }
    for (int half = 1; half <= 2; ++half) {
      rig.clock().advance(50ms);
      const auto events = rig.wire.events("health");
      for (; written < events.size(); ++written) {
        const Json& e = events[written];
        out.seen.push_back({ms + 50 * half, e["track"], e["state"], e["t"].get<double>()});
      }
    }
    if (fed) ++pushed;  // the tap's drain at the end of the step
  }
  if (was.held) rig.world->speech->holdReading(false);
  session->stop();
  const auto lines = rig.wire.lines();
  bool stopped = false;
  for (const auto& line : lines) {
    const Json e = Json::parse(line);
    if (e["ev"] == "started") out.started = e;
    if (e["ev"] == "stopped") stopped = true;
    if (e["ev"] == "health" && stopped) out.afterStopped = true;
  }
  EXPECT_EQ(rig.wire.events("health").size(), out.seen.size());
  return out;
}

struct Row {
  const char* name;
  std::string mode;
  Script script;
  int untilMs;
  std::vector<Seen> expected;
};

TEST(Health, EachStateBeginsAtItsThresholdAndEndsWithOk) {
  const Row rows[] = {
      // Exact zeros: the check at 2.75 s has 2.8 s of them, the one at
      // 3.0 s has 3.0 s. Audio again from 4.0 s: the check at 4.25 s sees it.
      {"microphone delivers exact zeros", "mic",
       [](int ms) { return Step{.mic = ms < 4000 ? 0.0f : 0.1f}; }, 5000,
       {{3000, "mic", "muted", 3.0}, {4250, "mic", "ok", 4.3}}},
      // Very quiet is not muted.
      {"microphone very quiet but not zero", "mic", [](int) { return Step{.mic = 1e-7f}; }, 5000, {}},
      // The system's mute counts at the first check that sees it, whatever
      // the audio.
      {"microphone muted by the system", "mic",
       [](int ms) { return Step{.muted = ms >= 1000 && ms < 2000}; }, 3000,
       {{1250, "mic", "muted", 1.3}, {2250, "mic", "ok", 2.3}}},
      // 30% of the samples at full scale: judged once a whole 2 s window is
      // there.
      {"microphone clipping from the start", "mic",
       [](int ms) { return Step{.micFullScale = ms < 3000 ? 0.3 : 0.0}; }, 5000,
       {{2000, "mic", "clipping", 2.0}, {4500, "mic", "ok", 4.5}}},
      // 10% exactly is not more than 10%.
      {"microphone at the clipping share", "mic", [](int) { return Step{.micFullScale = 0.1}; }, 4000, {}},
      // Just below −70 dBFS (3.16e-4) for 60 s of the app's stream. The tap's
      // drain at 60.0 s comes just after that moment's check, so the check
      // at 60.25 s is the first with 60 s of it. Sound from 61 s, drained at
      // 61.1 and 61.2 s.
      {"app plays only silence", "meeting",
       [](int ms) { return Step{.app = ms < 61000 ? 3.1e-4f : 0.1f}; }, 62000,
       {{60250, "sys", "silent", 60.2}, {61250, "sys", "ok", 61.2}}},
      {"app plays just above the silence level", "meeting", [](int) { return Step{.app = 3.2e-4f}; }, 61000,
       {}},
      // The app stops at 1.0 s; the check at 1.25 s first sees it, so "gone"
      // at 11.25 s, its stream still at 1.0 s. Back at 13.0 s.
      {"app's streams end", "meeting",
       [](int ms) {
         const bool plays = ms < 1000 || ms >= 13000;
         return Step{.app = plays ? std::optional<float>(0.1f) : std::nullopt, .playing = plays};
       },
       14000, {{11250, "sys", "gone", 1.0}, {13250, "sys", "ok", 1.2}}},
      // The recognisers read nothing until 6.0 s: more than 5 s waits for the
      // microphone's at 5.3 s of its stream, for the app's at 5.2 s.
      {"recognisers fall behind", "meeting", [](int ms) { return Step{.held = ms < 6000}; }, 7000,
       {{5250, "mic", "behind", 5.3},
        {5250, "sys", "behind", 5.2},
        {6250, "mic", "ok", 6.3},
        {6250, "sys", "ok", 6.2}}},
      // A muted microphone outranks its backlog; when the mute ends the
      // backlog is what is left.
      {"muted and behind at once", "mic",
       [](int ms) { return Step{.mic = ms < 7000 ? 0.0f : 0.1f, .held = ms < 8000}; }, 9000,
       {{3000, "mic", "muted", 3.0},
        {7250, "mic", "behind", 7.3},
        {8250, "mic", "ok", 8.3}}},
      // Without a tap nothing is said of the app, whatever its process does.
      {"microphone alone", "mic",
       [](int) { return Step{.playing = false}; }, 12000, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run(row.mode, row.script, row.untilMs);
    EXPECT_EQ(r.seen, row.expected);
    EXPECT_EQ(r.started["health"], true);
    EXPECT_FALSE(r.afterStopped);
  }
}

// Everything goes wrong, but the parent did not ask: no event, and
// `started` as without the option.
TEST(Health, NothingIsWrittenUnlessAskedFor) {
  const Script everything = [](int ms) {
    return Step{.mic = 0.0f, .app = std::nullopt, .muted = ms > 500, .playing = false, .held = ms < 7000};
  };
  const Outcome off = run("meeting", everything, 12000, false);
  EXPECT_TRUE(off.seen.empty());
  EXPECT_FALSE(off.started.contains("health"));
  const Outcome on = run("meeting", everything, 12000, true);
  EXPECT_FALSE(on.seen.empty());
}

// "health" is read like every argument: only a JSON true turns it on.
TEST(Health, StartTakesTheOptionLeniently) {
  const std::pair<std::string, bool> rows[] = {
      {R"({"cmd":"start","pid":501,"health":true})", true},
      {R"({"cmd":"start","mode":"mic","health":true})", true},
      {R"({"cmd":"start","pid":501,"health":false})", false},
      {R"({"cmd":"start","pid":501,"health":"true"})", false},
      {R"({"cmd":"start","pid":501,"health":1})", false},
      {R"({"cmd":"start","pid":501})", false},
  };
  for (const auto& [line, on] : rows) {
    SCOPED_TRACE(line);
    Rig rig;
    rig.send(line);
    ASSERT_TRUE(rig.wire.waitForEvents("started"));
    // The meter, the tap's drain in a meeting and the checks when asked for.
    ASSERT_TRUE(rig.clock().waitForPending(1 + rig.world->taps->startedProcs() + (on ? 1 : 0)));
    // The system mutes the microphone, and a check runs.
    rig.world->input->setMuted(true);
    rig.clock().advance(Health::kInterval);
    rig.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
    const Json started = rig.wire.events("started").at(0);
    EXPECT_EQ(started.contains("health"), on);
    if (on) {
      EXPECT_EQ(started["health"], true);
    }
    EXPECT_EQ(rig.wire.events("health").size(), on ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ostrel::test
