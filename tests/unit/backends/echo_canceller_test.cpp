#include "platform/echo_canceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "backends/speexdsp/speexdsp_canceller.hpp"
#include "backends/webrtc/webrtc_canceller.hpp"

namespace ostrel::platform {
namespace {

constexpr std::size_t kFrame = EchoCanceller::kFrame;
constexpr std::size_t kSecond = EchoCanceller::kRate;

double energyDb(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double e = 1e-20;
  for (std::size_t i = from; i < to; ++i) e += double(s[i]) * s[i];
  return 10 * std::log10(e / double(to - from));
}

// A far end of noise, and a microphone that hears it 40 ms late at half
// its level (about -26 dB).
struct Room {
  std::vector<float> far, mic;
  explicit Room(std::size_t seconds) : far(seconds * kSecond), mic(seconds * kSecond, 0.0f) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& s : far) s = noise(random);
    for (std::size_t i = 640; i < mic.size(); ++i) mic[i] = 0.5f * far[i - 640];
  }
};

// The library turns everything it hears into NaN for a while after a far
// frame that is not finite. Meanwhile the microphone passes as it came,
// never as NaN, and the run of frames it could not process starts it
// afresh: it cancels again, where a canceller left as it was would pass the
// echo on for good. A microphone frame that is not finite itself comes out
// exactly as it went in.
TEST(WebrtcCanceller, PassesWhatItCannotProcessAndStartsAfreshAfterARunOfThem) {
  auto canceller = webrtc::makeCanceller(EchoCanceller::Settings{});
  ASSERT_TRUE(canceller);
  Room room(8);
  const std::size_t poison = 3 * kSecond, brokenMic = 6 * kSecond;
  room.far[poison + 17] = std::numeric_limits<float>::infinity();
  room.mic[brokenMic + 3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> out = room.mic;
  for (std::size_t at = 0; at + kFrame <= out.size(); at += kFrame) {
    canceller->far(room.far.data() + at);
    canceller->near(out.data() + at, 40);
  }
  std::size_t notFinite = 0;
  for (std::size_t i = 0; i < out.size(); ++i) notFinite += !std::isfinite(out[i]) && i != brokenMic + 3;
  EXPECT_EQ(notFinite, 0u);
  EXPECT_EQ(std::memcmp(out.data() + brokenMic, room.mic.data() + brokenMic, kFrame * sizeof(float)), 0);
  // Cancelled before the broken frame, and again from a second after it.
  EXPECT_LT(energyDb(out, 2 * kSecond, poison), -26.0 - 20.0);
  EXPECT_LT(energyDb(out, poison + kSecond, brokenMic), -26.0 - 20.0);
}

// The echo stops while the app still plays (headphones plugged in, the
// speakers muted): the filter's weights no longer fit, and what it would
// subtract is an echo that is not there. What the microphone hears from
// then on, silence or the user alone, comes out as it went in: the frames
// the filter made louder pass, and it soon starts afresh.
TEST(SpeexdspLinearFilter, LeavesTheMicrophoneAsItCameOnceTheEchoStops) {
  struct Row {
    const char* name;
    float userPeak;  // a tone after the stop; 0: silence
  };
  for (const Row& row : {Row{"silence", 0.0f}, Row{"the user alone", 0.1f}}) {
    SCOPED_TRACE(row.name);
    auto filter = speexdsp::makeLinearFilter(256);
    ASSERT_TRUE(filter);
    Room room(6);
    const std::size_t stop = 3 * kSecond;
    for (std::size_t i = stop; i < room.mic.size(); ++i) room.mic[i] = row.userPeak * std::sin(float(i) * 0.05f);
    std::vector<float> out = room.mic;
    for (std::size_t at = 0; at + kFrame <= out.size(); at += kFrame) {
      filter->far(room.far.data() + at);
      filter->near(out.data() + at, 0);
    }
    // Cancelled while the echo lasted; from the third frame after the stop
    // on, what came in, within 1 dB (a filter left as it was put out the
    // app at -57 dB over the silence).
    EXPECT_LT(energyDb(out, 2 * kSecond, stop), -26.0 - 10.0);
    const std::size_t from = stop + 2 * kFrame;
    EXPECT_NEAR(energyDb(out, from, out.size()), energyDb(room.mic, from, out.size()), 1.0);
  }
}

// A part that cannot be built refuses the whole, rather than a canceller
// that would fail on its first frame; without a first filter the product's
// canceller is webrtc's alone.
TEST(EchoCancellerFactory, RefusesWhatCannotBeBuilt) {
  struct Row {
    const char* name;
    std::unique_ptr<EchoCanceller> made;
    bool expected;
  };
  Row rows[] = {
      {"a linear filter without a tail", speexdsp::makeLinearFilter(0), false},
      {"a linear filter with a negative tail", speexdsp::makeLinearFilter(-20), false},
      {"a cascade without its first", cascade(nullptr, webrtc::makeCanceller({})), false},
      {"a cascade without its second", cascade(speexdsp::makeLinearFilter(256), nullptr), false},
      {"the product's", makeEchoCanceller(), true},
      {"the product's without a first filter", makeEchoCanceller({.linearTailMs = 0}), true},
      {"the mobile canceller", makeEchoCanceller({.mobile = true}), true},
  };
  for (const Row& row : rows) EXPECT_EQ(row.made != nullptr, row.expected) << row.name;
}

}  // namespace
}  // namespace ostrel::platform
