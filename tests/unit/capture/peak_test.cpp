// peak: loudest sample of any channel, NaN-proof, clipped to full scale.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture/peak.hpp"

namespace ostrel {
namespace {

// Checks peak and measure on small hand-made buffers with exact float comparison. A PeakCase
// describes the samples, their layout and the expected peak, and bufferOf turns it into a real
// buffer, which may hold more frames than it declares valid. The table sends each case through
// both functions, as they must agree on the peak, and a second test reuses the same description to
// check the counts that measure adds.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity and NaN are treated differently: infinity counts as loud and is clipped to 1, while a
// NaN is passed over.
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PeakCase {
  std::string name;
  std::uint32_t channels;
  bool interleaved;
  // Non-interleaved: one vector per channel. Interleaved: one vector.
  std::vector<std::vector<float>> data;
  std::uint32_t frameLength;  // may be less than what data holds
  float expected;
};

BufferRef bufferOf(const PeakCase& c) {
  const auto format = AudioFormat::make(SampleType::float32, 48000, c.channels, c.interleaved);
  // Frames really stored, which sets the capacity: 4 interleaved stereo samples make 2 frames.
  // frameLength is applied after the copy, so samples past it stay in memory, where a walk that
  // goes too far would pick them up. It must not be larger than this number.
  const std::size_t held = c.interleaved ? c.data[0].size() / c.channels : c.data[0].size();
  auto buffer = PCMBuffer::make(*format, static_cast<std::uint32_t>(held));
  for (std::size_t p = 0; p < c.data.size(); ++p)
    std::copy(c.data[p].begin(), c.data[p].end(), buffer->floatChannelData()[p]);
  buffer->setFrameLength(c.frameLength);
  return buffer;
}

class PeakTable : public ::testing::TestWithParam<PeakCase> {};

TEST_P(PeakTable, MeasuresTheLoudestSample) {
  const PeakCase& c = GetParam();
  EXPECT_EQ(peak(*bufferOf(c)), c.expected);
  // The measuring pass finds the same peak.
  EXPECT_EQ(measure(*bufferOf(c), 0.99f).peak, c.expected);
}

// In the long rows the position matters. -0.45 is the last of 19 samples, so skipping the
// remainder would give 0.3. -0.35 is the tenth of 17, so losing the bulk would give the trailing
// 0.3. In the last row 0.2 is the ninth sample and 0.9 the tenth, one past the frame length.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeakTable,
    ::testing::Values(
        PeakCase{"ClippedAboveFullScale", 1, false, {{-1.5f, 0.2f}}, 2, 1.0f},
        PeakCase{"NegativeSampleCountsByMagnitude", 1, false, {{0.25f, -0.5f}}, 2, 0.5f},
        PeakCase{"AllZero", 1, false, {{0.0f, 0.0f, 0.0f}}, 3, 0.0f},
        PeakCase{"NoFrames", 1, false, {{0.9f, 0.9f}}, 0, 0.0f},
        PeakCase{"NaNFirstNeverRaisesIt", 1, false, {{kNaN, 0.5f}}, 2, 0.5f},
        PeakCase{"NaNLastNeverRaisesIt", 1, false, {{0.5f, kNaN}}, 2, 0.5f},
        PeakCase{"OnlyNaN", 1, false, {{kNaN, kNaN}}, 2, 0.0f},
        PeakCase{"InfinityIsClipped", 1, false, {{0.1f, -kInf}}, 2, 1.0f},
        PeakCase{"NonInterleavedStereoRightChannel", 2, false, {{0.1f}, {-0.7f}}, 1, 0.7f},
        PeakCase{"NonInterleavedLastOfThreeChannels", 3, false,
                 {{0.1f, 0.2f}, {0.0f, -0.3f}, {0.0f, 0.6f}}, 2, 0.6f},
        PeakCase{"InterleavedStereoLastSample", 2, true, {{0.1f, 0.2f, 0.3f, -0.8f}}, 2, 0.8f},
        PeakCase{"FramesBeyondFrameLengthIgnored", 1, false, {{0.3f, 0.9f}}, 1, 0.3f},
        PeakCase{"InterleavedFramesBeyondFrameLengthIgnored", 2, true,
                 {{0.1f, -0.4f, 0.9f, 0.9f}}, 1, 0.4f},
        PeakCase{"NonInterleavedFramesBeyondFrameLengthIgnored", 2, false,
                 {{0.1f, 0.9f}, {0.2f, 0.9f}}, 1, 0.2f},
        // Long enough for the bulk of the walk and a remainder after it.
        PeakCase{"LoudestInTheRemainder", 1, false,
                 {{0.1f, kNaN, 0.2f, 0.1f, -0.3f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, kNaN,
                   0.1f, 0.1f, 0.1f, 0.1f, 0.1f, -0.45f}},
                 19, 0.45f},
        PeakCase{"LoudestInTheBulkAmongNaNs", 1, false,
                 {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, -0.35f, kNaN, kNaN, kNaN,
                   kNaN, kNaN, kNaN, 0.3f}},
                 17, 0.35f},
        PeakCase{"LoudestBeyondFrameLengthInALongBuffer", 1, false,
                 {{0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.9f}}, 9, 0.2f}),
    [](const auto& row) { return row.param.name; });

// The count of samples at full scale, in the peak's own pass: by magnitude,
// over every channel's first frameLength frames, never a NaN.
TEST(Measure, CountsTheSamplesThatReachTheLevel) {
  // About 0.99997. A sample equal to it counts, while 0.9999 lies just below and does not.
  constexpr float kTop = 32767.0f / 32768.0f;
  struct Row {
    const char* name;
    PeakCase buffer;
    std::uint64_t samples;
    std::uint64_t fullScale;
  };
  // Six of the eleven reach the level: 1.0, -1.0, kTop, -kInf, -kTop and 1.5. The NaN is not one
  // of them but still counts as a sample, hence 11 and 6.
  const std::vector<float> bulk = {1.0f, 0.5f, -1.0f, kTop, 0.9999f, kNaN, -kInf, 0.0f, 0.2f, -kTop, 1.5f};
  // In the interleaved row 2 frames of 2 channels are 4 samples, of which 1.0, -1.0 and kTop
  // count. The two 1.0 after them lie past the frame length and would make it 5.
  const Row rows[] = {
      {"mono, bulk and remainder", {"", 1, false, {bulk}, 11, 1.0f}, 11, 6},
      {"below the level", {"", 1, false, {{0.9999f, -0.5f}}, 2, 0.9999f}, 2, 0},
      {"interleaved stereo, only frameLength frames", {"", 2, true, {{1.0f, -1.0f, 0.1f, kTop, 1.0f, 1.0f}}, 2, 1.0f}, 4, 3},
      {"planar stereo", {"", 2, false, {{-1.0f, 0.0f}, {0.3f, kTop}}, 2, 1.0f}, 4, 2},
      {"no frames", {"", 1, false, {{1.0f}}, 0, 0.0f}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BufferMeasure m = measure(*bufferOf(row.buffer), kTop);
    EXPECT_EQ(m.samples, row.samples);
    EXPECT_EQ(m.fullScale, row.fullScale);
    // Frames are counted per channel and samples across channels: the stereo rows have 2 frames
    // but 4 samples.
    EXPECT_EQ(m.frames, row.buffer.frameLength);
    EXPECT_EQ(m.sampleRate, 48000.0);
  }
}

TEST(Peak, BufferWithoutFloatSamplesMeasuresZero) {
  const auto format = AudioFormat::make(SampleType::int16, 16000, 1, true);
  auto buffer = PCMBuffer::make(*format, 4);
  // A full-scale integer sample makes the buffer anything but silent, so the 0 below can only come
  // from the sample type.
  buffer->int16ChannelData()[0][0] = 32767;
  buffer->setFrameLength(4);
  EXPECT_EQ(peak(*buffer), 0.0f);
}

}  // namespace
}  // namespace ostrel
