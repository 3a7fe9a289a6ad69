// AudioHistory: what it keeps as buffers come (numbering that survives the
// trims, trimming only a step at a time) and the slices it cuts (margins,
// clamping to what is kept, nothing when nothing of it is kept, the margin
// taken from the speech itself wherever the utterance's frames fall).
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "audio/audio_history.hpp"

namespace ostrel {
namespace {

// At 10 samples a second, a longest utterance of 20 and margins of 5: 50
// kept (20 + 2 * 5 + 2 s), trimmed once 10 or more are over.
constexpr int kRate = 10;
constexpr std::int64_t kLongest = 20, kMargin = 5;

// Samples `from` .. `from + n - 1` of the stream, each valued its number.
std::vector<float> numbered(std::int64_t from, std::int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

TEST(AudioHistory, KeepsTheNewestAndTrimsOnlyAWholeStepAtATime) {
  struct Step {
    std::int64_t append, first, end;
  };
  const Step steps[] = {
      {50, 0, 50},     // exactly what is kept: nothing goes
      {9, 0, 59},      // 9 over, less than a step: still nothing
      {1, 10, 60},     // a whole step over: back to 50
      {3, 10, 63},     // over by less than a step again
      {100, 113, 163}, // one big buffer: all its excess at once
  };
  AudioHistory history(kRate, kLongest, kMargin);
  std::int64_t fed = 0;
  for (const auto& s : steps) {
    history.append(numbered(fed, s.append));
    fed += s.append;
    EXPECT_EQ(history.first(), s.first) << "after " << fed << " samples";
    EXPECT_EQ(history.end(), s.end) << "after " << fed << " samples";
  }
  // The numbers still name the samples after the trims.
  auto all = history.slice(history.first() + kMargin, history.end() - kMargin);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, numbered(113, 50));
}

TEST(AudioHistory, SlicesCarryTheMarginsClampedToWhatIsKept) {
  struct Case {
    const char* what;
    std::int64_t from, to;
    std::int64_t sliceFrom, sliceTo;  // equal: no slice
  };
  const Case cases[] = {
      {"inside", 20, 30, 15, 35},
      {"an empty span still has its margins", 30, 30, 25, 35},
      {"the margin before reaches past the oldest", 12, 30, 10, 35},
      {"the margin after reaches past the newest", 50, 58, 45, 60},
      {"wider than what is kept", 0, 100, 10, 60},
      {"all of it trimmed", 0, 5, 0, 0},
      {"all of it still to come", 70, 80, 0, 0},
  };
  AudioHistory history(kRate, kLongest, kMargin);
  history.append(numbered(0, 60));  // 0 .. 9 trimmed
  ASSERT_EQ(history.first(), 10);
  for (const auto& c : cases) {
    auto slice = history.slice(c.from, c.to);
    if (c.sliceFrom == c.sliceTo) {
      EXPECT_FALSE(slice) << c.what;
      continue;
    }
    ASSERT_TRUE(slice) << c.what;
    EXPECT_EQ(*slice, numbered(c.sliceFrom, c.sliceTo - c.sliceFrom)) << c.what;
  }
}

// At 1 kHz (5 ms: 5 samples), margins of 50: 300 samples of silence, a
// "sentence" of 201, a soft breath after it, silence again.
TEST(AudioHistory, TheSameSpeechIsCutAlikeWhereverTheFirstPassPutItsFrames) {
  constexpr int kMs = 1000;
  constexpr std::int64_t kSpeechMargin = 50;
  std::vector<float> stream(1000, 0.0f);
  // A tone with a silent sample between its peaks: 0.5, 0, -0.5, 0 ...
  for (std::int64_t i = 300; i <= 500; ++i) {
    stream[static_cast<std::size_t>(i)] = (i % 4 == 0 ? 0.5f : i % 4 == 2 ? -0.5f : 0.0f);
  }
  for (std::int64_t i = 501; i < 520; ++i) stream[static_cast<std::size_t>(i)] = 0.001f;  // -54 dB: below the cut
  AudioHistory history(kMs, 600, kSpeechMargin);
  history.append(stream);
  auto samples = [&](std::int64_t from, std::int64_t to) {
    return std::vector<float>(stream.begin() + from, stream.begin() + to);
  };
  const auto expected = samples(300 - kSpeechMargin, 501 + kSpeechMargin);
  struct Case {
    const char* what;
    std::int64_t from, to;
  };
  const Case cases[] = {
      {"placed on the speech", 300, 500},
      {"placed early and late", 280, 530},
      {"placed late and early", 330, 470},
      {"the margins all silence", 100, 800},
  };
  for (const auto& c : cases) {
    auto slice = history.slice(c.from, c.to);
    ASSERT_TRUE(slice) << c.what;
    EXPECT_EQ(*slice, expected) << c.what;
  }

  // Loud at an end of the span (here the tone's silent sample first, a
  // peak next): that end stays where it was put.
  auto running = history.slice(381, 470);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, samples(331, 551));
  // All silence: the margins as they were.
  auto quiet = history.slice(600, 700);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, samples(550, 750));
}

}  // namespace
}  // namespace ostrel
