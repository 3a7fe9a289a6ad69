#include "capture/echo_stage.hpp"

#include <algorithm>
#include <thread>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using platform::EchoCanceller;
using platform::makeEchoCanceller;

constexpr double kRate = 16000;
constexpr std::int64_t kEpoch = 5'000'000'000;
constexpr std::int64_t kSampleNs = 62500;
constexpr std::size_t kMicFrames = 1365;  // 85 ms, like 4096 frames at 48 kHz

// Every sample says when it was captured: sample i of the timeline holds
// i / 2^20, so a frame's first sample names its capture time exactly.
float stampSample(std::int64_t index) { return float(index) / float(1 << 20); }
std::int64_t indexOf(float sample) { return std::llround(double(sample) * (1 << 20)); }

// Records what reaches the canceller, in order, and passes the microphone
// through unchanged.
struct Recorder final : EchoCanceller {
  struct Call {
    bool far;
    std::int64_t index;  // the frame's first sample's timeline index, -1 for silence
    int delayMs;
  };
  std::vector<Call>* calls;
  explicit Recorder(std::vector<Call>* c) : calls(c) {}
  void far(const float* frame) override {
    const bool silent = frame[0] == 0.0f && frame[kFrame - 1] == 0.0f;
    calls->push_back({true, silent ? -1 : indexOf(frame[0]), 0});
  }
  void near(float* frame, int delayMs) override { calls->push_back({false, indexOf(frame[0]), delayMs}); }
};

BufferRef micBuffer(std::int64_t first, std::size_t frames, bool stamped = true) {
  auto buffer = PCMBuffer::make(AudioFormat{kRate, 1, SampleType::float32, false},
                                static_cast<std::uint32_t>(frames));
  for (std::size_t i = 0; i < frames; ++i) buffer->floatChannelData()[0][i] = stampSample(first + std::int64_t(i));
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  if (stamped) buffer->setCaptureTime(kEpoch + first * kSampleNs);
  return buffer;
}

void feedReference(EchoStage& stage, std::int64_t first, std::size_t frames, std::int64_t stampShift = 0) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) samples[i] = stampSample(first + std::int64_t(i));
  stage.reference(samples.data(), frames, 1, kRate, kEpoch + first * kSampleNs + stampShift);
}

struct Scenario {
  const char* name;
  std::int64_t arrivalMs;   // how long after capture the reference reaches the stage
  std::int64_t endsAtMs;    // the reference stops (app streams gone); -1 never
  std::int64_t resumesAtMs; // and comes back; -1 never
};

// Runs 3 s of microphone in 85 ms buffers with the reference arriving in
// 10 ms chunks as the scenario says; returns the canceller's calls and the
// stage's output.
struct Outcome {
  std::vector<Recorder::Call> calls;
  std::vector<float> out;
  std::vector<float> rest;  // what flush() gave after the last buffer
  std::size_t buffersWithoutOutput = 0;
  int leadMs = 0;
};

Outcome run(const Scenario& s) {
  Outcome o;
  EchoStage stage(std::make_unique<Recorder>(&o.calls), nullptr);
  const std::int64_t total = 3 * 16000;
  std::int64_t ref = 0;
  auto referenceLive = [&](std::int64_t index) {
    const std::int64_t ms = index / 16;
    if (s.endsAtMs >= 0 && ms >= s.endsAtMs && (s.resumesAtMs < 0 || ms < s.resumesAtMs)) return false;
    return true;
  };
  for (std::int64_t at = 0; at + std::int64_t(kMicFrames) <= total; at += kMicFrames) {
    const std::int64_t now = at + std::int64_t(kMicFrames);
    while (ref + 160 + s.arrivalMs * 16 <= now) {
      if (referenceLive(ref)) feedReference(stage, ref, 160);
      ref += 160;
    }
    BufferRef out = stage.process(*micBuffer(at, kMicFrames));
    if (!out) {
      ++o.buffersWithoutOutput;
      continue;
    }
    const float* d = out->floatChannelData()[0];
    o.out.insert(o.out.end(), d, d + out->frameLength());
  }
  if (BufferRef rest = stage.flush()) {
    const float* d = rest->floatChannelData()[0];
    o.rest.assign(d, d + rest->frameLength());
  }
  o.leadMs = stage.leadMs();
  return o;
}

TEST(EchoStage, MicrophoneAudioPassesWholeAndOnTimeWhateverTheReferenceDoes) {
  const Scenario scenarios[] = {
      {"reference on time", 20, -1, -1},
      {"reference 150 ms late", 150, -1, -1},
      {"reference 600 ms late, beyond use", 600, -1, -1},
      {"no reference at all", 0, 0, -1},
      {"reference ends", 20, 1200, -1},
      {"reference ends and restarts", 20, 900, 1700},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const Outcome o = run(s);
    // Every buffer yields its whole 10 ms frames at once: nothing waits for
    // the reference, and at most one frame's remainder is held.
    EXPECT_EQ(o.buffersWithoutOutput, 0u);
    const std::size_t in = (3 * 16000 / kMicFrames) * kMicFrames;
    EXPECT_GE(o.out.size() + 160, in);
    ASSERT_LE(o.out.size(), in);
    // In order, none lost, none repeated; the flush at the end gives the
    // rest, exactly.
    ASSERT_EQ(o.out.size() + o.rest.size(), in);
    std::vector<float> all = o.out;
    all.insert(all.end(), o.rest.begin(), o.rest.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(indexOf(all[i]), std::int64_t(i)) << "at sample " << i;
    }
  }
}

// For each microphone frame, the reference captured `lead` earlier has just
// been fed: the reference goes in as soon as it has arrived, in order.
TEST(EchoStage, ReferenceGoesInLeadBehindTheMicrophoneFrameOfItsTime) {
  const Scenario scenarios[] = {
      {"reference on time", 20, -1, -1},
      {"reference 150 ms late", 150, -1, -1},
      {"reference ends and restarts", 20, 900, 1700},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const Outcome o = run(s);
    std::int64_t lastFar = -1;
    std::size_t nears = 0, covered = 0;
    for (const auto& c : o.calls) {
      if (c.far) {
        if (c.index >= 0) {
          EXPECT_GT(c.index, lastFar) << "far frames out of order";
          lastFar = c.index;
        }
        continue;
      }
      ++nears;
      // Once the lead settled (after the first half second), the far frame
      // of the microphone frame's own time was fed before it.
      if (c.index < 8000) continue;
      const std::int64_t ms = c.index / 16;
      const bool live = s.endsAtMs < 0 || ms < s.endsAtMs || (s.resumesAtMs >= 0 && ms >= s.resumesAtMs + 500);
      if (!live) continue;
      EXPECT_EQ(c.delayMs, 0);
      EXPECT_GE(lastFar, c.index - 160 - o.leadMs * 16) << "near frame " << c.index;
      EXPECT_LE(lastFar, c.index + 160 - o.leadMs * 16) << "near frame " << c.index;
      ++covered;
    }
    EXPECT_GT(covered, nears / 3);
    EXPECT_GE(o.leadMs, s.arrivalMs - 85);
    EXPECT_LE(o.leadMs, s.arrivalMs + 30);
  }
}

TEST(EchoStage, MissingReferenceIsFedAsSilence) {
  std::vector<Recorder::Call> calls;
  EchoStage stage(std::make_unique<Recorder>(&calls), nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stage.process(*micBuffer(i * 1600, 1600)));
  std::size_t fars = 0, nears = 0;
  for (const auto& c : calls) (c.far ? fars : nears) += 1;
  EXPECT_EQ(nears, 100u);
  EXPECT_EQ(stage.referenceFrames(), 0u);
  EXPECT_EQ(stage.silentFrames(), fars);
  EXPECT_GE(fars, 99u);  // one far frame per microphone frame
}

TEST(EchoStage, UnstampedBuffersContinueTheTimeline) {
  std::vector<Recorder::Call> calls;
  EchoStage stage(std::make_unique<Recorder>(&calls), nullptr);
  feedReference(stage, 0, 3200);
  ASSERT_TRUE(stage.process(*micBuffer(0, 1600)));
  ASSERT_TRUE(stage.process(*micBuffer(1600, 1600, false)));
  // The reference of the second buffer's time was used, not silence.
  EXPECT_EQ(stage.silentFrames(), 0u);
  EXPECT_GE(stage.referenceFrames(), 19u);
}

// Over a server that hands out a cycle's audio at once and stamps each piece
// as if just captured (the tap's two 10 ms pieces of a 20 ms cycle alike,
// the microphone's buffers up to 17 ms late), every microphone frame still
// meets the far frame of one and the same offset: the stamps' jitter never
// moves the two streams against each other.
TEST(EchoStage, JitteringStampsKeepTheStreamsInStep) {
  std::vector<Recorder::Call> calls;
  EchoStage stage(std::make_unique<Recorder>(&calls), nullptr);
  const std::int64_t total = 4 * 16000, late[] = {0, 17, 6, 12, 2, 15, 9, 4};  // ms
  std::int64_t ref = 0;
  std::size_t buffer = 0;
  for (std::int64_t at = 0; at + std::int64_t(kMicFrames) <= total; at += kMicFrames, ++buffer) {
    // The cycles that ended 20 ms before this buffer's end, two pieces each.
    for (; ref + 320 + 320 <= at + std::int64_t(kMicFrames); ref += 320) {
      for (std::int64_t piece = ref; piece < ref + 320; piece += 160) {
        std::vector<float> samples(160);
        for (std::int64_t i = 0; i < 160; ++i) samples[std::size_t(i)] = stampSample(piece + i);
        stage.reference(samples.data(), 160, 1, kRate, kEpoch + (ref + 160) * kSampleNs);
      }
    }
    BufferRef mic = micBuffer(at, kMicFrames);
    mic->setCaptureTime(mic->captureTime() + late[buffer % 8] * 1'000'000);
    ASSERT_TRUE(stage.process(*mic));
  }
  std::int64_t lastFar = -1;
  std::vector<std::int64_t> offsets;
  for (const auto& c : calls) {
    if (c.far) {
      if (c.index >= 0) lastFar = c.index;
    } else if (c.index >= 16000 && lastFar >= 0) {  // once the lead settled
      offsets.push_back(c.index - lastFar);
    }
  }
  ASSERT_GT(offsets.size(), 250u);
  EXPECT_EQ(*std::min_element(offsets.begin(), offsets.end()), *std::max_element(offsets.begin(), offsets.end()));
}

// With no echo path found (a headset), the canceller is fed nothing once the
// app has been quiet for over a second, and takes up again the moment it
// speaks; the microphone passes as it came all along. With a path (here:
// a stage that always cancels) it never rests.
TEST(EchoStage, TheCancellerRestsWhileNoPathIsFoundAndTheAppIsQuiet) {
  // The app: noise for 2 s, quiet for 3 s, noise for 2 s. The microphone:
  // its stamps only, no echo of the app.
  constexpr std::int64_t kSecond = 16000;
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> far(7 * kSecond);
  for (std::int64_t i = 0; i < 7 * kSecond; ++i) far[std::size_t(i)] = i < 2 * kSecond || i >= 5 * kSecond ? noise(random) : 0.0f;
  for (const bool withPath : {true, false}) {
    SCOPED_TRACE(withPath ? "no echo path found" : "always cancelling");
    std::vector<Recorder::Call> calls;
    auto path = withPath ? EchoPath::make() : nullptr;
    ASSERT_EQ(path != nullptr, withPath);
    EchoStage stage(std::make_unique<Recorder>(&calls), std::move(path));
    std::vector<float> out;
    std::int64_t ref = 0;
    for (std::int64_t at = 0; at + std::int64_t(kMicFrames) <= 7 * kSecond; at += kMicFrames) {
      for (; ref + 160 <= at + std::int64_t(kMicFrames); ref += 160) {
        stage.reference(far.data() + ref, 160, 1, kRate, kEpoch + ref * kSampleNs);
      }
      BufferRef o = stage.process(*micBuffer(at, kMicFrames));
      ASSERT_TRUE(o);
      out.insert(out.end(), o->floatChannelData()[0], o->floatChannelData()[0] + o->frameLength());
    }
    ASSERT_FALSE(stage.cancelling() && withPath);
    std::vector<std::int64_t> nears;
    std::size_t fars = 0;
    for (const auto& c : calls) {
      if (c.far) {
        ++fars;
      } else {
        nears.push_back(c.index);
      }
    }
    auto fedWithin = [&](std::int64_t from, std::int64_t to) {
      return std::count_if(nears.begin(), nears.end(), [&](std::int64_t i) { return i >= from && i < to; });
    };
    const std::int64_t frames = std::int64_t(out.size()) / 160;
    if (!withPath) {
      EXPECT_EQ(std::int64_t(nears.size()), frames);
      continue;
    }
    // Every frame while the app talks and for the second after; none from
    // 1.5 s into the quiet until it talks again (the lead moves the edge by
    // a frame or two).
    EXPECT_EQ(fedWithin(0, 3 * kSecond), 3 * kSecond / 160);
    EXPECT_EQ(fedWithin(3 * kSecond + kSecond / 2, 5 * kSecond - 320), 0);
    EXPECT_EQ(fedWithin(5 * kSecond + 320, frames * 160), frames - (5 * kSecond + 320) / 160);
    // Far and near rest and resume together (the lead's changes aside).
    EXPECT_LE(std::abs(std::int64_t(fars) - std::int64_t(nears.size())), 10);
    // The microphone passes exactly as it came.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(indexOf(out[i]), std::int64_t(i)) << "at sample " << i;
  }
}

// A microphone at 48 kHz in several channels comes out at 16 kHz, mono.
TEST(EchoStage, ConvertsTheMicrophoneToTheCancellersFormat) {
  std::vector<Recorder::Call> calls;
  EchoStage stage(std::make_unique<Recorder>(&calls), nullptr);
  auto buffer = PCMBuffer::make(AudioFormat{48000, 2, SampleType::float32, true}, 4800);
  for (std::uint32_t i = 0; i < 9600; ++i) buffer->floatChannelData()[0][i] = 0.25f;
  buffer->setFrameLength(4800);
  buffer->setCaptureTime(kEpoch);
  std::size_t frames = 0;
  for (int i = 0; i < 3; ++i) {
    if (BufferRef out = stage.process(*buffer)) {
      EXPECT_EQ(out->format(), (AudioFormat{16000, 1, SampleType::float32, false}));
      frames += out->frameLength();
      EXPECT_EQ(out->frameLength() % 160, 0u);
    }
    buffer->setCaptureTime(buffer->captureTime() + 100'000'000);
  }
  // 300 ms in, less what the resampler still holds.
  EXPECT_GE(frames, 4320u);
  EXPECT_LE(frames, 4800u);
}

// Takes out of each microphone frame what the test says for its time.
struct Attenuator final : EchoCanceller {
  std::vector<float> gains;  // per 10 ms frame, in order; 1 beyond
  std::size_t frame = 0;
  void far(const float*) override {}
  void near(float* samples, int) override {
    const float g = frame < gains.size() ? gains[frame] : 1.0f;
    ++frame;
    for (std::size_t i = 0; i < kFrame; ++i) samples[i] *= g;
  }
};

// A line heard where the canceller took 20 dB or more out of the
// microphone was heard in the echo only; where it left more (the user,
// alone or over the app), or where nothing came in, or where the stage no
// longer remembers, it was not.
TEST(EchoStage, TellsWhereTheMicrophoneHeardOnlyTheEcho) {
  // 1 s each: echo cut by 26 dB; the user alone; the user over the app,
  // cut by 14 dB; silence in; then 60 s more, user alone.
  auto attenuator = std::make_unique<Attenuator>();
  for (int f = 0; f < 400; ++f) {
    attenuator->gains.push_back(f < 100 ? 0.05f : f >= 200 && f < 300 ? 0.2f : 1.0f);
  }
  EchoStage stage(std::move(attenuator), nullptr);
  auto feedSeconds = [&](double seconds, float level) {
    const auto frames = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t at = 0; at < frames; at += 1600) {
      auto buffer = PCMBuffer::make(AudioFormat{kRate, 1, SampleType::float32, false}, 1600);
      for (std::size_t i = 0; i < 1600; ++i) {
        buffer->floatChannelData()[0][i] = level * std::sin(float(at + i) * 0.3f);
      }
      buffer->setFrameLength(1600);
      stage.process(*buffer);
    }
  };
  feedSeconds(3, 0.3f);
  feedSeconds(1, 0.0f);
  struct Row {
    const char* name;
    std::int64_t from, to;
    bool echoOnly;
  };
  const Row rows[] = {
      {"echo cut by 26 dB", 0, 16000, true},
      {"part of the echo second", 4000, 9000, true},
      {"the user alone", 16000, 32000, false},
      {"the user over the app", 32000, 48000, false},
      {"the echo, then a word of the user's", 8000, 17600, false},
      {"half echo, half the user", 8000, 24000, false},
      {"nothing in", 48000, 64000, false},
      {"not heard yet", 64000, 72000, false},
      {"empty", 100, 100, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(stage.echoOnly(r.from, r.to), r.echoOnly) << r.name;
    // The same span as a result of a track states it: on the track's
    // timeline, counted at 16 kHz or at the 48 kHz a track might run at.
    for (const std::int32_t scale : {16000, 48000}) {
      const std::int64_t k = scale / 16000;
      const platform::MediaTimeRange span{platform::MediaTime::make(r.from * k, scale),
                                          platform::MediaTime::make((r.to - r.from) * k, scale)};
      EXPECT_EQ(stage.echoOnly(span), r.echoOnly) << r.name << " at " << scale;
    }
  }
  // A result with no time says nothing about the echo: it is written.
  EXPECT_FALSE(stage.echoOnly(platform::MediaTimeRange{}));
  EXPECT_FALSE(stage.echoOnly(platform::MediaTimeRange{platform::MediaTime::make(0, 16000), {}}));

  // A minute later the first second is forgotten: no longer echo.
  feedSeconds(60, 0.3f);
  EXPECT_FALSE(stage.echoOnly(0, 16000));
  EXPECT_FALSE(stage.echoOnly(60 * 16000, 61 * 16000));
}

// Feeds `far` and `mic` (16 kHz, captured together) through `stage` as the
// platform would: the reference in 10 ms pieces as captured, the microphone
// in 85 ms buffers; `afterBuffer` is told each buffer's end (samples).
// Returns the stage's output.
std::vector<float> runMeeting(EchoStage& stage, const std::vector<float>& far, const std::vector<float>& mic,
                              const std::function<void(std::size_t)>& afterBuffer = {}) {
  std::vector<float> out;
  std::size_t ref = 0;
  for (std::size_t at = 0; at + kMicFrames <= mic.size(); at += kMicFrames) {
    for (; ref + 160 <= at + kMicFrames; ref += 160) {
      stage.reference(far.data() + ref, 160, 1, kRate, kEpoch + std::int64_t(ref) * kSampleNs);
    }
    auto buffer = PCMBuffer::make(AudioFormat{kRate, 1, SampleType::float32, false}, kMicFrames);
    std::copy(mic.begin() + std::ptrdiff_t(at), mic.begin() + std::ptrdiff_t(at + kMicFrames),
              buffer->floatChannelData()[0]);
    buffer->setFrameLength(kMicFrames);
    buffer->setCaptureTime(kEpoch + std::int64_t(at) * kSampleNs);
    if (BufferRef o = stage.process(*buffer)) {
      out.insert(out.end(), o->floatChannelData()[0], o->floatChannelData()[0] + o->frameLength());
    }
    if (afterBuffer) afterBuffer(at + kMicFrames);
  }
  return out;
}

// The app's first words reach the microphone before the echo path is found
// and before the canceller has settled on it: what the canceller beside the
// microphone took out of them then says little. A canceller settled on the
// same audio says they were echo; the user talking over them keeps them
// the user's.
TEST(EchoStage, TheAppsFirstWordsAreJudgedByACancellerSettledOnThem) {
  constexpr std::size_t kSecond = 16000;
  constexpr std::size_t kAppFrom = kSecond / 2, kWordsTo = kSecond;  // its first half second
  struct Case {
    const char* name;
    bool settled;
    bool userOverIt;
    bool echoOnly;
  };
  const Case cases[] = {
      {"settled", true, false, true},
      {"settled, the user over it", true, true, false},
      {"as the canceller beside it took it", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoStage::CancellerMaker maker;
    if (c.settled) maker = [] { return makeEchoCanceller(); };
    EchoStage stage(makeEchoCanceller(), EchoPath::make(), maker);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    const std::size_t total = 4 * kSecond;
    std::vector<float> far(total, 0.0f), mic(total, 0.0f);
    for (std::size_t i = kAppFrom; i < total; ++i) far[i] = (i % 4800) < 3200 ? noise(random) : 0.0f;
    for (std::size_t i = 640; i < total; ++i) mic[i] = 0.5f * far[i - 640];
    if (c.userOverIt) {
      for (std::size_t i = kAppFrom; i < kWordsTo; ++i) mic[i] += 0.1f * std::sin(float(i) * 0.07f);
    }
    double foundAt = -1;
    runMeeting(stage, far, mic, [&](std::size_t end) {
      if (foundAt < 0 && stage.cancelling()) foundAt = double(end) / kSecond;
    });
    ASSERT_GT(foundAt, 0.5);  // found while the app's first words were heard, not before
    const auto removed = stage.removedDb(kAppFrom + 640, kWordsTo);
    ASSERT_TRUE(removed);
    EXPECT_EQ(stage.echoOnly(kAppFrom + 640, kWordsTo), c.echoOnly) << *removed << " dB, found at " << foundAt << " s";
    // Later, settled all along, the echo is the echo's either way.
    EXPECT_TRUE(stage.echoOnly(3 * kSecond, 4 * kSecond - kMicFrames));
  }
}

// The echo path moves while the app is quiet (its stamps corrected, the
// speakers' latency changed): the canceller beside the microphone settles
// on it afresh while the app's next words come through. The settled
// canceller says they were echo too.
TEST(EchoStage, WordsAfterTheEchoPathMovedAreJudgedByACancellerSettledOnThem) {
  constexpr std::size_t kSecond = 16000;
  const std::size_t total = 6 * kSecond, again = 4 * kSecond, moved = 1600;  // 100 ms late, from 40
  for (const bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "as the canceller beside it took it");
    EchoStage::CancellerMaker maker;
    if (settled) maker = [] { return makeEchoCanceller(); };
    EchoStage stage(makeEchoCanceller(), EchoPath::make(), maker);
    std::mt19937 random(13);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> far(total, 0.0f), mic(total, 0.0f);
    for (std::size_t i = kSecond / 2; i < total; ++i) {
      if (i < 5 * kSecond / 2 || i >= again) far[i] = (i % 4800) < 3200 ? noise(random) : 0.0f;
    }
    for (std::size_t i = 640; i < total; ++i) mic[i] = 0.5f * far[i < again ? i - 640 : i - moved];
    runMeeting(stage, far, mic);
    ASSERT_TRUE(stage.cancelling());
    const std::int64_t from = again + moved, to = again + kSecond / 2;
    EXPECT_EQ(stage.echoOnly(from, to), settled) << *stage.removedDb(from, to) << " dB beside the microphone";
  }
}

// Lines are judged on the tracks' threads while the microphone's thread
// goes on feeding the stage: the kept audio a second judgement replays is
// shared between them (the sanitizer builds check it).
TEST(EchoStage, LinesAreJudgedAgainWhileTheMicrophoneRuns) {
  constexpr std::size_t kSecond = 16000;
  EchoStage stage(makeEchoCanceller(), EchoPath::make(), [] { return makeEchoCanceller(); });
  std::mt19937 random(17);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  const std::size_t total = 5 * kSecond;
  std::vector<float> far(total, 0.0f), mic(total, 0.0f);
  for (std::size_t i = kSecond / 2; i < total; ++i) far[i] = (i % 4800) < 3200 ? noise(random) : 0.0f;
  for (std::size_t i = 640; i < total; ++i) mic[i] = 0.5f * far[i - 640];
  std::atomic<std::size_t> heard{0};
  std::atomic<bool> done{false};
  std::atomic<int> judged{0};
  std::thread judge([&] {
    while (!done.load()) {
      const auto end = static_cast<std::int64_t>(heard.load());
      if (end > std::int64_t(kSecond)) {
        stage.echoOnly(end - std::int64_t(kSecond), end);
        judged.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  runMeeting(stage, far, mic, [&](std::size_t end) { heard.store(end - kMicFrames); });
  done.store(true);
  judge.join();
  EXPECT_GT(judged.load(), 0);
  // The app's first words, judged once the microphone has stopped, as alone.
  EXPECT_TRUE(stage.echoOnly(kSecond / 2 + 640, kSecond));
}

// Halves the microphone: what it did shows in the output.
struct Halver final : EchoCanceller {
  void far(const float*) override {}
  void near(float* samples, int) override {
    for (std::size_t i = 0; i < kFrame; ++i) samples[i] *= 0.5f;
  }
};

// With an echo path found, the microphone is cancelled while the app talks
// and for as long as its echo can last; after that it passes as it came
// from the next pause between the user's sentences (never between two words
// of one), and the app's next words are cancelled from their start. Each
// change is faded across one frame.
TEST(EchoStage, TheUsersTurnPassesAsItCameOnceTheAppsEchoIsOver) {
  constexpr std::size_t kSecond = 16000;
  const std::size_t total = 7 * kSecond;
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  auto appTalks = [&](std::size_t i) { return (i >= kSecond / 2 && i < 5 * kSecond / 2) || i >= 11 * kSecond / 2; };
  std::vector<float> far(total, 0.0f), mic(total, 0.0f);
  for (std::size_t i = 0; i < total; ++i) far[i] = appTalks(i) ? noise(random) : 0.0f;
  for (std::size_t i = 640; i < total; ++i) mic[i] = 0.5f * far[i - 640];
  // The user: from 2 s to 4.2 s (a word's gap at 3.6 s), then from 4.7 s
  // to 5 s.
  auto userTalks = [&](std::size_t i) {
    return (i >= 2 * kSecond && i < 42 * kSecond / 10 && (i < 36 * kSecond / 10 || i >= 37 * kSecond / 10)) ||
           (i >= 47 * kSecond / 10 && i < 5 * kSecond);
  };
  for (std::size_t i = 0; i < total; ++i) {
    if (userTalks(i)) mic[i] += 0.1f * std::sin(float(i) * 0.07f);
  }
  EchoStage stage(std::make_unique<Halver>(), EchoPath::make());
  const std::vector<float> out = runMeeting(stage, far, mic);
  ASSERT_TRUE(stage.cancelling());
  ASSERT_GE(out.size(), total - kMicFrames);
  // Each 10 ms frame: halved, as it came, or (at most one frame per
  // change) in between.
  std::vector<char> kind;
  for (std::size_t f = 0; f + 1 < out.size() / 160; ++f) {
    bool halved = true, whole = true;
    for (std::size_t i = f * 160; i < f * 160 + 160; ++i) {
      halved = halved && out[i] == mic[i] * 0.5f;
      whole = whole && out[i] == mic[i];
    }
    kind.push_back(mic[f * 160] == 0.0f && mic[f * 160 + 159] == 0.0f ? '0' : halved ? 'h' : whole ? 'w' : 'x');
  }
  auto kindsWithin = [&](double from, double to) {
    std::string k(kind.begin() + std::ptrdiff_t(from * 100), kind.begin() + std::ptrdiff_t(to * 100));
    k.erase(std::remove(k.begin(), k.end(), '0'), k.end());
    std::sort(k.begin(), k.end());
    k.erase(std::unique(k.begin(), k.end()), k.end());
    return k;
  };
  EXPECT_EQ(kindsWithin(1.5, 4.2), "h");  // the app, then the user's words going on past its echo
  EXPECT_EQ(kindsWithin(4.5, 5.5), "w");  // the user's next sentence, after a pause
  EXPECT_EQ(kindsWithin(5.5, 6.9), "h");  // the app again, from its first frame
  EXPECT_LE(std::count(kind.begin() + 100, kind.end(), 'x'), 2);
}

// The real canceller: a noise-like far end coming back 40 ms late at half
// level is taken out of the microphone by more than 20 dB once converged,
// while a near end alone goes through.
float energyDb(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double e = 1e-20;
  for (std::size_t i = from; i < to; ++i) e += double(s[i]) * s[i];
  return float(10 * std::log10(e / double(to - from)));
}

struct CancellerRun {
  std::vector<float> out;
  int leadMs = 0;
  std::shared_ptr<EchoStage> stage;
};

// The echo of noise bursts 40 ms late, and the near end a tone of
// `nearPeak` in every other half second. The reference arrives as soon as it
// is captured, except that what was captured before `lateUntil` (samples)
// arrives 300 ms late, as from a tap that restarted with a long buffer.
CancellerRun runCanceller(bool withEcho, float nearPeak, std::size_t seconds = 8, std::size_t lateUntil = 0,
                          const EchoCanceller::Settings& settings = {}) {
  auto canceller = makeEchoCanceller(settings);
  EXPECT_TRUE(canceller);
  if (!canceller) return {};
  CancellerRun run;
  run.stage = std::make_shared<EchoStage>(std::move(canceller), nullptr);
  EchoStage& stage = *run.stage;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  const std::size_t total = seconds * 16000;
  std::vector<float> far(total), mic(total, 0.0f);
  for (std::size_t i = 0; i < total; ++i) {
    // Bursts like syllables: 200 ms on, 100 ms off.
    far[i] = (i % 4800) < 3200 ? noise(random) : 0.0f;
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (withEcho && i >= 640) mic[i] += 0.5f * far[i - 640];
    mic[i] += nearPeak * std::sin(float(i) * 0.07f) * ((i / 8000) % 2 ? 1.0f : 0.0f);
  }
  std::size_t ref = 0;
  for (std::size_t at = 0; at + kMicFrames <= total; at += kMicFrames) {
    while (ref + 160 + (ref < lateUntil ? 300 * 16 : 0) <= at + kMicFrames) {
      stage.reference(far.data() + ref, 160, 1, kRate, kEpoch + std::int64_t(ref) * kSampleNs);
      ref += 160;
    }
    auto buffer = PCMBuffer::make(AudioFormat{kRate, 1, SampleType::float32, false}, kMicFrames);
    std::copy(mic.begin() + at, mic.begin() + at + kMicFrames, buffer->floatChannelData()[0]);
    buffer->setFrameLength(kMicFrames);
    buffer->setCaptureTime(kEpoch + std::int64_t(at) * kSampleNs);
    if (BufferRef o = stage.process(*buffer)) {
      run.out.insert(run.out.end(), o->floatChannelData()[0], o->floatChannelData()[0] + o->frameLength());
    }
  }
  run.leadMs = stage.leadMs();
  return run;
}

TEST(EchoCanceller, TakesTheEchoOutAndLeavesTheNearEnd) {
  const CancellerRun echo = runCanceller(true, 0.0f);
  const std::vector<float>& echoOnly = echo.out;
  ASSERT_GT(echoOnly.size(), 7u * 16000);
  // The last 3 s: the echo was at about -26 dB (0.05 rms).
  EXPECT_LT(energyDb(echoOnly, 4 * 16000, 7 * 16000), -26.0f - 20.0f);
  // And the stage tells a line heard there as the echo's.
  EXPECT_TRUE(echo.stage->echoOnly(4 * 16000, 5 * 16000));

  const CancellerRun near = runCanceller(false, 0.05f);
  const std::vector<float>& nearOnly = near.out;
  ASSERT_GT(nearOnly.size(), 7u * 16000);
  // A tone at 0.05 peak (-29 dB) in every other half second, kept.
  EXPECT_GT(energyDb(nearOnly, 5 * 16000 + 8000, 6 * 16000), -29.0f - 6.0f);
  EXPECT_FALSE(near.stage->echoOnly(5 * 16000 + 8000, 6 * 16000));
}

// The user talking over the app: the near end comes out as loud as it does
// without echo. A suppressor judging by the echo alone would take a quarter
// of its energy or more.
TEST(EchoCanceller, KeepsTheNearEndWhileBothTalk) {
  const CancellerRun both = runCanceller(true, 0.2f);
  const CancellerRun alone = runCanceller(false, 0.2f);
  ASSERT_GT(both.out.size(), 7u * 16000);
  ASSERT_GT(alone.out.size(), 7u * 16000);
  // The tone's last half second on, well after the canceller converged.
  const std::size_t from = 5 * 16000 + 8000, to = 6 * 16000;
  EXPECT_GT(energyDb(both.out, from, to), energyDb(alone.out, from, to) - 3.0f);
  EXPECT_FALSE(both.stage->echoOnly(from, to));
}

// Every arrangement of the libraries' stages the settings offer (the
// benchmark compares them) cancels the echo and keeps a near end talking
// alone: each stage is wired in, none swallows the signal.
TEST(EchoCanceller, EveryArrangementOfTheLibrariesCancelsAndKeepsTheNearEnd) {
  struct Case {
    const char* name;
    EchoCanceller::Settings settings;
  };
  std::vector<Case> cases(6);
  cases[0].name = "the linear filter, then webrtc's canceller (default)";
  cases[1].name = "the linear filter alone";
  cases[1].settings.webrtcEcho = false;
  cases[2].name = "webrtc's canceller alone";
  cases[2].settings.linearTailMs = 0;
  cases[3].name = "the linear filter, then speexdsp's preprocessor";
  cases[3].settings.webrtcEcho = false;
  cases[3].settings.residualDb = 40;
  cases[3].settings.residualActiveDb = 15;
  cases[4].name = "the linear filter, then webrtc's mobile canceller";
  cases[4].settings.mobile = true;
  cases[5].name = "the default with webrtc's high-pass filter and noise suppression";
  cases[5].settings.highPass = true;
  cases[5].settings.noiseSuppression = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CancellerRun echo = runCanceller(true, 0.0f, 8, 0, c.settings);
    ASSERT_GT(echo.out.size(), 7u * 16000);
    // The echo was at about -26 dB.
    EXPECT_LT(energyDb(echo.out, 4 * 16000, 7 * 16000), -26.0f - 15.0f);
    const CancellerRun near = runCanceller(false, 0.05f, 8, 0, c.settings);
    ASSERT_GT(near.out.size(), 7u * 16000);
    EXPECT_GT(energyDb(near.out, 5 * 16000 + 8000, 6 * 16000), -29.0f - 6.0f);
  }
}

// A reference that ran 300 ms late for its first second raised the lead
// past the echo's 40 ms: every far frame then went in after its echo. Once
// the reference is back on time the lead comes down, and the echo is taken
// out again.
TEST(EchoCanceller, CancelsAgainOnceALateReferenceIsBackOnTime) {
  const CancellerRun run = runCanceller(true, 0.0f, 11, 16000);
  ASSERT_GT(run.out.size(), 10u * 16000);
  EXPECT_LE(run.leadMs, 30);
  EXPECT_LT(energyDb(run.out, 7 * 16000, 10 * 16000), -26.0f - 20.0f);
}

// The echo stops while the app still plays (headphones plugged in, the
// speakers muted): the filter's weights no longer fit, and what it would
// subtract is an echo that is not there. Beyond the second stage's fading
// tail, nothing of the app may come out of a microphone that now hears
// silence, and the library's own restart (with its warning on standard
// error) never comes.
TEST(EchoCanceller, AddsNothingWhenTheEchoStopsAndSaysNothing) {
  auto canceller = makeEchoCanceller();
  ASSERT_TRUE(canceller);
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  constexpr std::size_t kTotal = 8 * 16000, kStop = 4 * 16000, kFrame = EchoCanceller::kFrame;
  std::vector<float> far(kTotal), out(kTotal, 0.0f);
  for (float& s : far) s = noise(random);
  for (std::size_t i = 640; i < kStop; ++i) out[i] = 0.5f * far[i - 640];  // the echo, 40 ms late
  testing::internal::CaptureStderr();
  for (std::size_t at = 0; at + kFrame <= kTotal; at += kFrame) {
    canceller->far(far.data() + at);
    canceller->near(out.data() + at, 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Cancelled before the stop (the echo was at -26 dB); from 0.3 s after
  // it, only the second stage's fading tail. A filter left as it was put
  // out the app at -57 dB for 0.7 s.
  EXPECT_LT(energyDb(out, 2 * 16000, kStop), -26.0f - 20.0f);
  EXPECT_LT(energyDb(out, kStop + 4800, kStop + 12800), -65.0f);
}

}  // namespace
}  // namespace ostrel
