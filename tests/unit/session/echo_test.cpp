// The echo canceller in a session on the simulated platform: the start
// option and its report, the microphone's path with and without it, and a
// reference that is late, missing, ending or starting over.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig.hpp"
#include "platform/converter.hpp"
#include "session/session.hpp"

namespace ostrel::test {
namespace {

constexpr std::uint32_t kMicFrames = 4096;
constexpr std::int64_t kEpoch = 7'000'000'000;
// The app's audio comes back into the microphone 100 ms after the tap
// captured it (the speakers' own latency and the room), at half level.
constexpr std::int64_t kEchoFrames = 4800;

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
// on: 16 kHz buffers from the canceller do (at the stop, the rest it held),
// all of the audio, while the level stays the raw microphone's peak.
TEST(SessionEcho, OffPassesTheMicrophoneBuffersThemselves) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    Rig rig;
    auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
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
    if (on) {
      ASSERT_EQ(mic.size(), 2u);
      EXPECT_EQ(mic[0].format.sampleRate, 16000.0);
      EXPECT_EQ(mic[1].format.sampleRate, 16000.0);
      EXPECT_NEAR(double(mic[0].frames + mic[1].frames), kMicFrames / 3.0, 1.0);
    } else {
      ASSERT_EQ(mic.size(), 1u);
      EXPECT_EQ(mic[0].buffer, buffer);
    }
  }
}

struct Feed {
  const char* name;
  std::int64_t lateFrames;   // the reference reaches us this late (48 kHz frames)
  std::int64_t endFrame;     // and stops here (-1: never)
  std::int64_t resumeFrame;  // and comes back here (-1: never)
  // Over the last second: the echo is cancelled (the reference explains it
  // in time, after a gap too), or the audio passes as it came (no reference
  // to cancel with), or neither is certain: a reference that comes only
  // after the echo it would explain cannot take the echo out, and how much
  // the library's suppressor still takes is its own affair (bench_echo
  // measures it); there only the microphone's timing and audio count.
  enum { cancelled, passes, unexplained } end;
};

double energyDb(const float* s, std::size_t n) {
  double e = 1e-20;
  for (std::size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
  return 10 * std::log10(e / double(n));
}

// The microphone's audio as the canceller's 16 kHz input sees it: the
// measure of audio that passes untouched.
std::vector<float> at16k(const std::vector<float>& samples) {
  const AudioFormat work{16000, 1, SampleType::float32, false};
  auto converter = platform::makeConverter(mono48k(), work);
  const BufferRef in = monoBuffer(samples);
  BufferRef out = PCMBuffer::make(work, static_cast<std::uint32_t>(samples.size() / 3 + 64));
  BufferRef tail = PCMBuffer::make(work, 4096);
  EXPECT_TRUE(converter && !converter->convert(*in, *out) && !converter->flush(*tail));
  std::vector<float> all(out->floatChannelData()[0], out->floatChannelData()[0] + out->frameLength());
  all.insert(all.end(), tail->floatChannelData()[0], tail->floatChannelData()[0] + tail->frameLength());
  return all;
}

// The tapped app's audio: noise in bursts of irregular length, so no delay
// makes the far end look like its own echo.
std::vector<float> appAudio(std::int64_t total) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::uniform_int_distribution<std::int64_t> burst(4800, 12000), pause(2400, 7200);
  std::vector<float> app(static_cast<std::size_t>(total), 0.0f);
  for (std::int64_t at = 0; at < total;) {
    const std::int64_t end = std::min(total, at + burst(random));
    for (; at < end; ++at) app[static_cast<std::size_t>(at)] = noise(random);
    at += pause(random);
  }
  return app;
}

// Plays the app's audio through the tap, reaching us `lateFrames` after its
// capture (none where `gone` says), and into the microphone its echo plus
// `near`, in buffers of kMicFrames as long as the app's audio lasts.
struct Played {
  std::vector<float> heard;  // what the microphone delivered
  std::size_t deliveries = 0;
};

Played play(Rig& rig, const std::vector<float>& app, const std::vector<float>& near, std::int64_t lateFrames,
            const std::function<bool(std::int64_t)>& gone) {
  Played played;
  const auto total = static_cast<std::int64_t>(app.size());
  std::int64_t fed = 0;
  for (std::int64_t at = 0; at + kMicFrames <= total; at += kMicFrames) {
    const std::int64_t now = at + kMicFrames;
    while (fed + 480 + lateFrames <= now) {
      if (!gone(fed)) {
        const platform::AudioBufferRef b{1, 480 * 4, app.data() + fed, at48k(fed)};
        rig.world->taps->feed(&b, 1);
      }
      fed += 480;
    }
    std::vector<float> heard(kMicFrames);
    for (std::uint32_t i = 0; i < kMicFrames; ++i) {
      const auto n = static_cast<std::size_t>(at + i);
      const float echo = at + i >= kEchoFrames ? 0.5f * app[n - kEchoFrames] : 0.0f;
      heard[i] = echo + (n < near.size() ? near[n] : 0.0f);
    }
    played.heard.insert(played.heard.end(), heard.begin(), heard.end());
    const BufferRef buffer = monoBuffer(heard);
    buffer->setCaptureTime(at48k(at));
    EXPECT_EQ(rig.world->input->deliver(buffer), 1u);
    ++played.deliveries;
  }
  return played;
}

// 6 s of microphone beside the app; scripted "mic" results are due after 1 s
// and 5 s of its audio. Whatever the reference does, every microphone buffer
// reaches the track as it is delivered and both lines come; over the last
// second the echo is gone where the reference explains it in time (after a
// gap too), and the audio passes within 1 dB where there is no reference.
TEST(SessionEcho, ReferenceLateMissingEndingOrPausingNeverHoldsTheMicrophone) {
  const Feed feeds[] = {
      {"on time", 480, -1, -1, Feed::cancelled},
      {"late by 300 ms", 14400, -1, -1, Feed::unexplained},
      {"missing", 0, 0, -1, Feed::passes},
      {"ending", 480, 96000, -1, Feed::passes},
      {"pausing and resuming", 480, 72000, 96000, Feed::cancelled},
  };
  constexpr std::int64_t kSeconds = 6;
  const std::int64_t total = kSeconds * 48000 + kMicFrames;
  const std::vector<float> app = appAudio(total);
  for (const Feed& f : feeds) {
    SCOPED_TRACE(f.name);
    Rig rig;
    platform::sim::SpeechScript mic;
    mic.results = {{.afterFrames = 16000, .text = "one", .isFinal = true},
                   {.afterFrames = 80000, .text = "five", .isFinal = true}};
    rig.world->speech->setScript(0, mic);
    auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
    ASSERT_TRUE(session->start({kAppObject}, "en_US"));

    const Played played = play(rig, app, {}, f.lateFrames, [&](std::int64_t frame) {
      return f.endFrame >= 0 && frame >= f.endFrame && (f.resumeFrame < 0 || frame < f.resumeFrame);
    });
    const std::vector<float>& heardAll = played.heard;
    const std::size_t deliveries = played.deliveries;
    session->stop();

    // One track input per delivery, and the rest at the stop: nothing waited
    // for the reference.
    std::vector<float> out;
    std::size_t inputs = 0;
    for (const auto& r : rig.world->speech->received()) {
      if (r.analyzer != 0) continue;
      ++inputs;
      ASSERT_TRUE(r.buffer && r.buffer->floatChannelData());
      const float* d = r.buffer->floatChannelData()[0];
      out.insert(out.end(), d, d + r.buffer->frameLength());
    }
    EXPECT_EQ(inputs, deliveries + 1);
    std::vector<std::string> lines;
    for (const auto& e : rig.wire.events("line"))
      if (e["track"] == "mic") lines.push_back(e["text"]);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "five"}));
    // Nothing dropped: all the audio came out.
    const std::vector<float> passing = at16k(heardAll);
    EXPECT_EQ(out.size(), passing.size());
    ASSERT_GE(out.size(), 16000u);
    ASSERT_GE(passing.size(), 16000u);
    const double outDb = energyDb(out.data() + out.size() - 16000, 16000);
    const double passingDb = energyDb(passing.data() + passing.size() - 16000, 16000);
    if (f.end == Feed::cancelled) {
      EXPECT_LT(outDb, passingDb - 15.0) << "the echo stayed";
    } else if (f.end == Feed::passes) {
      EXPECT_NEAR(outDb, passingDb, 1.0) << "the audio did not pass as it came";
    }
  }
}

// What the canceller leaves of the app's voice can still make words: a
// microphone line (partial or final) heard where the canceller took the
// echo out is not written; the user's line, heard over the app, is, and so
// is a line without a time range.
TEST(SessionEcho, AMicrophoneLineHeardOnlyInTheEchoIsNotWritten) {
  constexpr std::int64_t kSeconds = 6;
  const std::vector<float> app = appAudio(kSeconds * 48000 + kMicFrames);
  // The user, from 4 s to 5 s: a tone as loud as the echo.
  std::vector<float> user(app.size(), 0.0f);
  for (std::size_t i = 4 * 48000; i < 5 * 48000; ++i) user[i] = 0.07f * std::sin(float(i) * 0.05f);
  auto at16k = [](double seconds) { return platform::MediaTime::make(std::llround(seconds * 16000), 16000); };
  auto span = [&](double from, double to) { return platform::MediaTimeRange{at16k(from), at16k(to - from)}; };
  Rig rig;
  platform::sim::SpeechScript mic;
  // The echo lines fall where this fixture's noise bursts are cancelled
  // best (23 dB out; later on either canceller takes out only 18 to 20 dB).
  mic.results = {{.afterFrames = 32000, .text = "echo heard", .range = span(1.2, 1.8), .isFinal = false},
                 {.afterFrames = 35200, .text = "echo heard twice", .range = span(1.2, 1.9), .isFinal = true},
                 {.afterFrames = 83200, .text = "the user", .range = span(4.1, 4.9), .isFinal = true},
                 {.afterFrames = 84800, .text = "no time", .isFinal = true}};
  rig.world->speech->setScript(0, mic);
  auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
  ASSERT_TRUE(session->start({kAppObject}, "en_US"));
  play(rig, app, user, 480, [](std::int64_t) { return false; });
  session->stop();

  std::vector<std::string> lines;
  for (const auto& e : rig.wire.events("line"))
    if (e["track"] == "mic") lines.push_back(e["text"]);
  EXPECT_EQ(lines, (std::vector<std::string>{"the user", "no time"}));
}

// The speakers switched on 3 s into a meeting and a headset plugged in at
// 7 s, the user talking quietly throughout, timed by the virtual clock
// (every capture time is the clock's): the microphone's track gets the
// audio exactly as it came while there is no echo path, the cancelled
// audio from within 1 s after the echo is first heard, and the audio as it
// came again within 3 s after the echo goes.
TEST(SessionEcho, CancellingFollowsAnEchoPathThatAppearsAndGoes) {
  constexpr std::int64_t kSeconds = 12, kBuffer = 4800, kFragment = 480;
  constexpr double kOn = 3.0, kOff = 7.0;
  const std::int64_t total = kSeconds * 48000;
  const std::vector<float> app = appAudio(total);
  Rig rig;
  auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
  ASSERT_TRUE(session->start({kAppObject}, "en_US"));
  rig.clock().advance(std::chrono::seconds(1));  // a capture time of 0 would mean none
  const std::int64_t epoch = std::chrono::nanoseconds(rig.clock().now()).count();
  auto captured = [&](std::int64_t frame) { return epoch + frame * 1'000'000'000 / 48000; };
  std::vector<float> heard;
  std::int64_t fed = 0;
  for (std::int64_t at = 0; at + kBuffer <= total; at += kBuffer) {
    rig.clock().advance(std::chrono::milliseconds(100));
    const std::int64_t now = (std::chrono::nanoseconds(rig.clock().now()).count() - epoch) * 48000 / 1'000'000'000;
    // The tap's 10 ms fragments reach us 10 ms after their capture.
    while (fed + 2 * kFragment <= now) {
      const platform::AudioBufferRef b{1, kFragment * 4, app.data() + fed, captured(fed)};
      rig.world->taps->feed(&b, 1);
      fed += kFragment;
    }
    std::vector<float> buffer(kBuffer);
    for (std::int64_t i = 0; i < kBuffer; ++i) {
      const std::int64_t n = at + i;
      const double t = double(n) / 48000;
      const float echo = t >= kOn && t < kOff && n >= kEchoFrames ? 0.5f * app[std::size_t(n - kEchoFrames)] : 0.0f;
      buffer[std::size_t(i)] = echo + 0.003f * std::sin(float(n) * 0.05f);
    }
    heard.insert(heard.end(), buffer.begin(), buffer.end());
    const BufferRef b = monoBuffer(buffer);
    b->setCaptureTime(captured(at));
    ASSERT_EQ(rig.world->input->deliver(b), 1u);
  }
  session->stop();

  std::vector<float> out;
  for (const auto& r : rig.world->speech->received()) {
    if (r.analyzer != 0) continue;
    const float* d = r.buffer->floatChannelData()[0];
    out.insert(out.end(), d, d + r.buffer->frameLength());
  }
  const std::vector<float> asItCame = at16k(heard);
  ASSERT_EQ(out.size(), asItCame.size());
  // Each 100 ms of the track's audio: exactly as it came, or not.
  auto untouched = [&](double second) {
    const auto from = std::size_t(second * 16000);
    for (std::size_t i = from; i < from + 1600; ++i)
      if (std::abs(out[i] - asItCame[i]) > 1e-6f) return false;
    return true;
  };
  const double heardFrom = kOn + double(kEchoFrames) / 48000;
  for (double t = 0; t + 0.1 <= double(kSeconds) - 0.2; t += 0.1) {
    SCOPED_TRACE(t);
    if (t + 0.1 <= heardFrom) {
      EXPECT_TRUE(untouched(t)) << "cancelled before any echo";
    } else if (t >= heardFrom + 1.0 && t + 0.1 <= kOff) {
      EXPECT_FALSE(untouched(t)) << "the echo not cancelled";
    } else if (t >= kOff + 3.0) {
      EXPECT_TRUE(untouched(t)) << "still cancelled after the echo went";
    }
  }
}

}  // namespace
}  // namespace ostrel::test
