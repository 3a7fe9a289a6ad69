// The echo canceller in a session on the simulated platform: the start
// option and its report, the microphone's path with and without it, and a
// reference that is late, missing, ending or starting over.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "session/session.hpp"

namespace ostrel::test {
namespace {

constexpr std::uint32_t kMicFrames = 4096;
constexpr std::int64_t kEpoch = 7'000'000'000;

std::int64_t at48k(std::int64_t frame) { return kEpoch + frame * 1'000'000'000 / 48000; }

TEST(SessionEcho, StartOptionDecidesAndStartedReportsIt) {
  struct Row {
    std::string fields;
    bool expected;
  };
  const Row rows[] = {
      {"", true},
      {R"(,"echoCancel":true)", true},
      {R"(,"echoCancel":false)", false},
      {R"(,"echoCancel":"no")", true},  // not a boolean: the default
      {R"(,"echoCancel":0)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    Rig rig;
    rig.send(R"({"cmd":"start","locale":"en_US","pid":501)" + row.fields + "}");
    ASSERT_TRUE(rig.wire.waitForEvents("started"));
    rig.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
    const Json started = rig.wire.events("started").at(0);
    EXPECT_EQ(started["echoCancel"], row.expected);
    EXPECT_EQ(started["voiceProcessing"], false);
  }
}

TEST(SessionEcho, MicrophoneOnlyModeHasNoCancellerAndNoReport) {
  Rig rig;
  rig.send(R"({"cmd":"start","mode":"mic","echoCancel":true})");
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  const BufferRef buffer = monoBuffer(std::vector<float>(kMicFrames, 0.25f));
  ASSERT_EQ(rig.world->input->deliver(buffer), 1u);
  ASSERT_TRUE(rig.world->speech->waitForReceived(1));
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
  EXPECT_FALSE(rig.wire.events("started").at(0).contains("echoCancel"));
  EXPECT_EQ(rig.world->speech->received().at(0).buffer, buffer);
}

// Off: the microphone's own buffers reach its track, as without a canceller;
// on: 16 kHz buffers from the canceller do, while the level stays the raw
// microphone's peak.
TEST(SessionEcho, OffPassesTheMicrophoneBuffersThemselves) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    Rig rig;
    auto session = std::make_shared<Session>("meeting", rig.wire.sink(), kShortMeter);
    session->setEchoCancel(on);
    ASSERT_TRUE(session->start({kAppObject}, "en_US"));
    const BufferRef buffer = monoBuffer(std::vector<float>(kMicFrames, 0.5f));
    buffer->setCaptureTime(at48k(0));
    ASSERT_EQ(rig.world->input->deliver(buffer), 1u);
    ASSERT_TRUE(rig.world->speech->waitForReceived(1));
    Session::Levels levels;
    session->writeLevels([&](Session::Levels l) { levels = l; });
    session->stop();
    EXPECT_EQ(levels.mic, 0.5f);
    std::vector<platform::sim::ReceivedInput> mic;
    for (const auto& r : rig.world->speech->received())
      if (r.analyzer == 0) mic.push_back(r);
    ASSERT_EQ(mic.size(), 1u);
    if (on) {
      EXPECT_EQ(mic[0].format.sampleRate, 16000.0);
      EXPECT_NE(mic[0].buffer, buffer);
    } else {
      EXPECT_EQ(mic[0].buffer, buffer);
    }
  }
}

struct Feed {
  const char* name;
  std::int64_t lateFrames;   // the reference reaches us this late (48 kHz frames)
  std::int64_t endFrame;     // and stops here (-1: never)
  std::int64_t resumeFrame;  // and comes back here (-1: never)
  // At the end: the echo is cancelled, or the audio passes as it came
  // (nothing to cancel it with), or either (a reference too late to explain
  // the echo, or one the canceller is still settling on after a gap).
  enum { cancelled, passes, either } end;
};

double energyDb(const std::vector<float>& s) {
  double e = 1e-20;
  for (float v : s) e += double(v) * v;
  return 10 * std::log10(e / double(s.size()));
}

// 4 s of microphone beside a tapped app whose audio comes back 40 ms later
// at half level; scripted "mic" results are due after 1 s and 3 s of its
// audio. Whatever the reference does, every microphone buffer reaches the
// track as it is delivered and both lines come; where the reference
// explains the echo in time all along, the echo is gone by the end, and
// where there is none, the audio passes.
TEST(SessionEcho, ReferenceLateMissingEndingOrPausingNeverHoldsTheMicrophone) {
  const Feed feeds[] = {
      {"on time", 480, -1, -1, Feed::cancelled},
      {"late by 300 ms", 14400, -1, -1, Feed::either},
      {"missing", 0, 0, -1, Feed::passes},
      {"ending", 480, 96000, -1, Feed::passes},
      {"pausing and resuming", 480, 72000, 96000, Feed::either},
  };
  for (const Feed& f : feeds) {
    SCOPED_TRACE(f.name);
    Rig rig;
    platform::sim::SpeechScript mic;
    mic.results = {{.afterFrames = 16000, .text = "one", .isFinal = true},
                   {.afterFrames = 48000, .text = "three", .isFinal = true}};
    rig.world->speech->setScript(0, mic);
    auto session = std::make_shared<Session>("meeting", rig.wire.sink(), kShortMeter);
    ASSERT_TRUE(session->start({kAppObject}, "en_US"));

    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const std::int64_t total = 4 * 48000 + kMicFrames;
    std::vector<float> app(total);
    for (std::int64_t i = 0; i < total; ++i) app[i] = (i % 14400) < 9600 ? noise(random) : 0.0f;
    std::int64_t fed = 0;
    std::size_t deliveries = 0;
    std::vector<float> lastSecondIn;
    for (std::int64_t at = 0; at + kMicFrames <= total; at += kMicFrames) {
      const std::int64_t now = at + kMicFrames;
      while (fed + 480 + f.lateFrames <= now) {
        const bool gone = f.endFrame >= 0 && fed >= f.endFrame && (f.resumeFrame < 0 || fed < f.resumeFrame);
        if (!gone) {
          const platform::AudioBufferRef b{1, 480 * 4, app.data() + fed, at48k(fed)};
          rig.world->taps->feed(&b, 1);
        }
        fed += 480;
      }
      std::vector<float> heard(kMicFrames);
      for (std::uint32_t i = 0; i < kMicFrames; ++i) heard[i] = at + i >= 1920 ? 0.5f * app[at + i - 1920] : 0.0f;
      if (at >= 3 * 48000) lastSecondIn.insert(lastSecondIn.end(), heard.begin(), heard.end());
      const BufferRef buffer = monoBuffer(heard);
      buffer->setCaptureTime(at48k(at));
      ASSERT_EQ(rig.world->input->deliver(buffer), 1u);
      ++deliveries;
    }
    session->stop();

    // One track input per delivery: nothing waited for the reference.
    std::vector<float> lastSecondOut;
    std::size_t inputs = 0;
    for (const auto& r : rig.world->speech->received()) {
      if (r.analyzer != 0) continue;
      ++inputs;
      if (r.start.seconds() < 3.0 || !r.buffer || !r.buffer->floatChannelData()) continue;
      const float* d = r.buffer->floatChannelData()[0];
      lastSecondOut.insert(lastSecondOut.end(), d, d + r.buffer->frameLength());
    }
    EXPECT_EQ(inputs, deliveries);
    std::vector<std::string> lines;
    for (const auto& e : rig.wire.events("line"))
      if (e["track"] == "mic") lines.push_back(e["text"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "three"}));
    ASSERT_FALSE(lastSecondOut.empty());
    if (f.end == Feed::cancelled) {
      EXPECT_LT(energyDb(lastSecondOut), energyDb(lastSecondIn) - 15.0) << "the echo stayed";
    } else if (f.end == Feed::passes) {
      EXPECT_GT(energyDb(lastSecondOut), energyDb(lastSecondIn) - 6.0) << "audio lost without a reference";
    }
  }
}

}  // namespace
}  // namespace ostrel::test
