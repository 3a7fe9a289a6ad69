/*
 * Synthesises audio with known speech positions and checks the utterances that VoiceActivity
 * reports for it. Spans go through signal() to become samples, and detect() feeds those in chunks
 * and collects what feed() and finish() return. The table compares the boundaries in seconds with
 * a tolerance, while the later tests vary the chunk size and put NaN samples in front of the
 * speech.
 */
#include "backends/two_pass/voice_activity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace ostrel::platform::twopass {
namespace {

constexpr int kRate = 16000;

// A signal of spans, each `seconds` long at `db` dBFS: noise when
// `noise`, else a 300 Hz tone (speech-like energy, steady).
struct Span {
  double seconds;
  double db;
};

// The fixed seed gives the same noise on every call, so a failure can be repeated. Noise runs
// through all spans, silent ones included.
std::vector<float> signal(const std::vector<Span>& spans, double noiseDb = -70) {
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const float noise = float(std::pow(10.0, noiseDb / 20.0));
  std::vector<float> out;
  for (const auto& s : spans) {
    // A sine's RMS is its peak divided by the square root of 2, so the factor makes `db` an RMS
    // level: -20 gives an RMS of 0.1 and a peak of about 0.141.
    const float amplitude = float(std::pow(10.0, s.db / 20.0) * std::sqrt(2.0));
    const auto n = std::size_t(s.seconds * kRate);
    for (std::size_t i = 0; i < n; ++i) {
      // Phase follows the position in the whole signal, not in the span, so the tone stays in step
      // across pauses.
      const double phase = 2 * M_PI * 300.0 * double(out.size()) / kRate;
      out.push_back(noise * gauss(random) + (s.db > -100 ? amplitude * float(std::sin(phase)) : 0.0f));
    }
  }
  return out;
}

std::vector<Utterance> detect(const std::vector<float>& samples, std::size_t chunk = 160) {
  VoiceActivity vad;
  std::vector<Utterance> all;
  // The default chunk of 160 samples is 10 ms at 16 kHz; the last one may be shorter.
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    auto n = std::min(chunk, samples.size() - at);
    for (const auto& u : vad.feed(std::span<const float>(samples.data() + at, n))) all.push_back(u);
  }
  // Speech that runs up to the last sample has no pause to end it, so finish() must hand over the
  // open utterance.
  if (auto u = vad.finish()) all.push_back(*u);
  return all;
}

struct Case {
  const char* name;
  std::vector<Span> spans;
  double noiseDb;
  // Expected utterances as [begin, end) seconds, each within 40 ms.
  std::vector<std::pair<double, double>> expected;
};

class VoiceActivityCases : public ::testing::TestWithParam<Case> {};

TEST_P(VoiceActivityCases, FindsTheUtterances) {
  const Case& c = GetParam();
  auto found = detect(signal(c.spans, c.noiseDb));
  ASSERT_EQ(found.size(), c.expected.size()) << c.name;
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_NEAR(double(found[i].begin) / kRate, c.expected[i].first, 0.04) << c.name << " #" << i;
    EXPECT_NEAR(double(found[i].end) / kRate, c.expected[i].second, 0.04) << c.name << " #" << i;
  }
}

// Below the -100 limit in signal(), so such a span holds noise without a tone.
constexpr double kSilent = -200;

INSTANTIATE_TEST_SUITE_P(
    Table, VoiceActivityCases,
    ::testing::Values(
        Case{"quiet room", {{5, kSilent}}, -70, {}},
        Case{"a steady noisy room is not speech", {{5, kSilent}}, -35, {}},
        Case{"one sentence", {{1, kSilent}, {1.5, -20}, {1, kSilent}}, -70, {{1.0, 2.5}}},
        Case{"a sentence over a noisy room", {{2, kSilent}, {1.5, -15}, {1, kSilent}}, -40, {{2.0, 3.5}}},
        Case{"a click is not speech", {{1, kSilent}, {0.04, -10}, {1, kSilent}}, -70, {}},
        Case{"a short pause stays inside the utterance",
             {{1, kSilent}, {1, -20}, {0.3, kSilent}, {1, -20}, {1, kSilent}}, -70, {{1.0, 3.3}}},
        Case{"a long pause ends it",
             {{1, kSilent}, {1, -20}, {0.8, kSilent}, {1, -20}, {1, kSilent}}, -70, {{1.0, 2.0}, {2.8, 3.8}}},
        Case{"endless talk is cut", {{0.5, kSilent}, {25, -20}, {1, kSilent}}, -70, {{0.5, 20.5}, {20.5, 25.5}}},
        Case{"speech to the end of the stream", {{1, kSilent}, {1, -20}}, -70, {{1.0, 2.0}}}),
    [](const auto& param) {
      std::string n = param.param.name;
      for (auto& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(VoiceActivity, TheChunkingOfTheInputChangesNothing) {
  auto s = signal({{1, kSilent}, {1, -20}, {0.8, kSilent}, {0.7, -25}, {1, kSilent}});
  auto byFrames = detect(s, 160);
  auto whole = detect(s, s.size());
  // 997 is no multiple of 160, so these chunk edges drift against those of the first run.
  auto odd = detect(s, 997);
  ASSERT_EQ(byFrames.size(), 2u);
  for (const auto& other : {whole, odd}) {
    ASSERT_EQ(other.size(), byFrames.size());
    for (std::size_t i = 0; i < other.size(); ++i) {
      EXPECT_EQ(other[i].begin, byFrames[i].begin);
      EXPECT_EQ(other[i].end, byFrames[i].end);
    }
  }
}

TEST(VoiceActivity, NonFiniteSamplesAreSilence) {
  std::vector<float> s(kRate, std::nanf(""));
  // The speech starts after one second of NaN, hence the expected begin of 1.0.
  auto tail = signal({{1, -20}, {1, kSilent}});
  s.insert(s.end(), tail.begin(), tail.end());
  auto found = detect(s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(double(found[0].begin) / kRate, 1.0, 0.04);
}

}  // namespace
}  // namespace ostrel::platform::twopass
