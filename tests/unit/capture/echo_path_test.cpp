// Whether the app's audio reaches the microphone: found within a second of
// the echo, at any delay up to 500 ms and level down to -12 dB, with the
// user talking over it or not; never found without one, however much the
// two talk; lost within 3 s of the app's speech after the echo goes; kept
// while the app is silent, and while its voiced speech stands out less.
#include "capture/echo_path.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

constexpr int kRate = 16000;
constexpr std::int64_t kEpoch = 3'000'000'000;
constexpr std::int64_t kFrameNs = 10'000'000;

// A voice-like signal: low-passed noise in syllables of 100-300 ms with
// pauses of 50-400 ms, and a breath of 0.8 s every few seconds.
std::vector<float> voice(std::size_t seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::uniform_int_distribution<int> syllable(1600, 4800), pause(800, 6400);
  std::vector<float> out(seconds * kRate, 0.0f);
  float smooth = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.size(), at + std::size_t(syllable(random)));
    for (; at < end; ++at) out[at] = smooth = 0.6f * smooth + noise(random);
    at += std::size_t(pause(random));
  }
  return out;
}

struct Scene {
  const char* name;
  int delayMs;      // the echo's delay behind the far end's capture time; -1: no echo path
  double gainDb;    // the echo's level
  bool userTalks;   // the user's voice in the microphone throughout
  double echoFrom;  // s: the path exists from here
  double echoTo;    // s: until here
  double appTo;     // s: the app falls silent here
  double voicedFrom = 99;  // s: from here the app's voice is voiced, its pitch 120 Hz
};

// Runs `seconds` of the scene frame by frame; returns, for every 10 ms
// frame, whether the path was found after it.
std::vector<bool> run(const Scene& s, std::size_t seconds) {
  auto path = EchoPath::make();
  EXPECT_TRUE(path);
  if (!path) return {};
  std::vector<float> far = voice(seconds, 1);
  const std::vector<float> user = voice(seconds, 2);
  // Voiced: each syllable a train of glottal pulses through a resonance,
  // so the voice looks like itself 8.3 ms later and the echo's peak stands
  // out less.
  for (std::size_t i = std::size_t(std::min(s.voicedFrom, double(seconds)) * kRate), n = 0; i < far.size(); ++i, ++n) {
    if (far[i] == 0.0f) continue;
    far[i] = (n % 133 == 0 ? 1.0f : 0.0f) + 1.6f * far[i - 1] - 0.8f * far[i - 2];
  }
  for (std::size_t i = std::size_t(s.appTo * kRate); i < far.size(); ++i) far[i] = 0.0f;
  const float gain = float(std::pow(10.0, s.gainDb / 20));
  const auto late = std::size_t(std::max(s.delayMs, 0) * kRate / 1000);
  std::vector<float> mic(far.size(), 0.0f);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const double t = double(i) / kRate;
    if (s.delayMs >= 0 && i >= late && t >= s.echoFrom && t < s.echoTo) {
      // A little room: the direct sound and one reflection.
      mic[i] += gain * (far[i - late] + (i >= late + 80 ? 0.4f * far[i - late - 80] : 0.0f));
    }
    if (s.userTalks) mic[i] += user[i];
  }
  std::vector<bool> found;
  for (std::size_t f = 0; f * 160 + 160 <= mic.size(); ++f) {
    const std::int64_t at = kEpoch + std::int64_t(f) * kFrameNs;
    path->far(far.data() + f * 160, at);
    path->near(mic.data() + f * 160, at);
    found.push_back(path->present());
  }
  return found;
}

// The first frame at or after `from` s where found == `state`, in s; -1 if none.
double firstAt(const std::vector<bool>& found, double from, bool state) {
  for (std::size_t f = std::size_t(from * 100); f < found.size(); ++f)
    if (found[f] == state) return double(f) / 100;
  return -1;
}

TEST(EchoPath, FoundWithinASecondOfTheEchoAndNeverWithoutOne) {
  const Scene scenes[] = {
      {"speakers, 50 ms, 0 dB", 50, 0, false, 0, 99, 99},
      {"speakers, 150 ms, -6 dB, the user talking over it", 150, -6, true, 0, 99, 99},
      {"speakers, 300 ms, -12 dB, the user talking over it", 300, -12, true, 0, 99, 99},
      {"speakers, 480 ms, -12 dB", 480, -12, false, 0, 99, 99},
      {"speakers switched on at 4 s, the user talking", 150, -6, true, 4, 99, 99},
      {"headset, both talking", -1, 0, true, 0, 99, 99},
      {"headset, the app alone", -1, 0, false, 0, 99, 99},
      {"headset, the user alone", -1, 0, true, 0, 99, 0},
  };
  for (const Scene& s : scenes) {
    SCOPED_TRACE(s.name);
    const std::vector<bool> found = run(s, 12);
    ASSERT_EQ(found.size(), 1200u);
    if (s.delayMs < 0) {
      EXPECT_EQ(firstAt(found, 0, true), -1);
      continue;
    }
    // Before the echo: nothing; within a second of it (and its delay):
    // found, and kept.
    const double echoHeard = s.echoFrom + s.delayMs / 1000.0;
    const double at = firstAt(found, 0, true);
    EXPECT_GE(at, echoHeard);
    EXPECT_LE(at, echoHeard + 1.0);
    EXPECT_EQ(firstAt(found, at, false), -1);
  }
}

// The echo goes while the app talks on (a headset plugged in): lost within
// 3 s. The app's voice turns voiced (the echo's peak no longer standing out
// by kProminence), or the app falls silent: kept, however long, for the
// echo is still there, or comes back with the app's voice.
TEST(EchoPath, LostWithin3SecondsOfTheAppTalkingWithoutEchoButNotInSilence) {
  const std::vector<bool> unplugged = run({"unplugged", 150, -6, true, 0, 5, 99}, 12);
  ASSERT_EQ(unplugged.size(), 1200u);
  ASSERT_GE(firstAt(unplugged, 0, true), 0);
  ASSERT_LT(firstAt(unplugged, 0, true), 1.2);
  const double lost = firstAt(unplugged, 1.2, false);
  EXPECT_GE(lost, 5.0);
  EXPECT_LE(lost, 8.0);
  EXPECT_EQ(firstAt(unplugged, lost, true), -1);

  const std::vector<bool> voiced = run({"voiced", 120, -6, true, 0, 99, 99, 3}, 12);
  ASSERT_EQ(voiced.size(), 1200u);
  const double heard = firstAt(voiced, 0, true);
  ASSERT_GE(heard, 0);
  ASSERT_LT(heard, 1.2);
  EXPECT_EQ(firstAt(voiced, heard, false), -1);

  const std::vector<bool> silent = run({"the app silent", 150, -6, true, 0, 99, 4}, 12);
  ASSERT_EQ(silent.size(), 1200u);
  const double found = firstAt(silent, 0, true);
  ASSERT_GE(found, 0);
  EXPECT_EQ(firstAt(silent, found, false), -1);
}

}  // namespace
}  // namespace ostrel
