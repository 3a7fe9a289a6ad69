// mixdown: one arithmetic for every layout and sample type, the product by
// 1/c (not the quotient), the int16 scale, and what it refuses.
#include "audio/mixdown.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ostrel {
namespace {

// A buffer of `frames` frames whose sample (frame f, channel c) is
// value(f, c), in the given type and layout.
template <class Value>
BufferRef bufferOf(SampleType type, std::uint32_t channels, bool interleaved, std::uint32_t frames,
                   Value value) {
  BufferRef b = PCMBuffer::make(AudioFormat{48000, channels, type, interleaved}, frames);
  b->setFrameLength(frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float v = value(f, c);
      const std::size_t at = interleaved ? std::size_t{f} * channels + c : f;
      const std::uint32_t plane = interleaved ? 0 : c;
      if (type == SampleType::float32) {
        b->floatChannelData()[plane][at] = v;
      } else {
        b->int16ChannelData()[plane][at] = static_cast<std::int16_t>(v * 32768.0f);
      }
    }
  }
  return b;
}

// Multiples of 1/256: exact in int16 and float alike, so every route sees
// the same input values.
float sampleAt(std::uint32_t f, std::uint32_t c) {
  return float(int((f * 37 + c * 101) % 255) - 127) / 256.0f;
}

TEST(Mixdown, EveryLayoutAndTypeGivesTheSameSamples) {
  for (std::uint32_t channels : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(channels);
    constexpr std::uint32_t kFrames = 300;
    // The raw interleaved form is the reference the buffer forms must match.
    std::vector<float> interleaved(std::size_t{kFrames} * channels);
    for (std::uint32_t f = 0; f < kFrames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) interleaved[std::size_t{f} * channels + c] = sampleAt(f, c);
    std::vector<float> reference(kFrames, -9.0f);
    mixdown(interleaved.data(), kFrames, channels, reference.data());
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      // Within rounding of the exact mean, and exact for one channel.
      double mean = 0;
      for (std::uint32_t c = 0; c < channels; ++c) mean += sampleAt(f, c);
      mean /= channels;
      if (channels == 1) {
        ASSERT_EQ(reference[f], sampleAt(f, 0));
      } else {
        ASSERT_NEAR(reference[f], mean, 1e-6);
      }
    }
    for (SampleType type : {SampleType::float32, SampleType::int16}) {
      for (bool inter : {false, true}) {
        SCOPED_TRACE(std::string(type == SampleType::float32 ? "float32" : "int16") +
                     (inter ? ", interleaved" : ", non-interleaved"));
        BufferRef in = bufferOf(type, channels, inter, kFrames, sampleAt);
        std::vector<float> mono(kFrames, -9.0f);
        ASSERT_TRUE(mixdown(*in, mono.data()));
        EXPECT_EQ(mono, reference);
      }
    }
  }
}

// 1/3 in single precision is 0.33333334f: this frame's sum times it is not
// its sum divided by 3, so it tells the two apart in every form.
TEST(Mixdown, MultipliesByOneOverCNeverDividesByC) {
  const float values[] = {0.01f, 0.04f, 0.25f};
  const float sum = 0.01f + 0.04f + 0.25f;
  ASSERT_NE(sum * (1.0f / 3.0f), sum / 3.0f);
  float out = 0;
  mixdown(values, 1, 3, &out);
  EXPECT_EQ(out, sum * (1.0f / 3.0f));
  for (bool inter : {false, true}) {
    BufferRef in = bufferOf(SampleType::float32, 3, inter, 1, [&](std::uint32_t, std::uint32_t c) { return values[c]; });
    out = 0;
    ASSERT_TRUE(mixdown(*in, &out));
    EXPECT_EQ(out, sum * (1.0f / 3.0f));
  }
}

TEST(Mixdown, Int16CountsAsAFractionOf32768) {
  BufferRef in = PCMBuffer::make(AudioFormat{16000, 2, SampleType::int16, true}, 2);
  in->setFrameLength(2);
  std::int16_t* d = in->int16ChannelData()[0];
  d[0] = 16384, d[1] = -32768;  // 0.5 and -1
  d[2] = 32767, d[3] = 32767;
  float out[2] = {};
  ASSERT_TRUE(mixdown(*in, out));
  EXPECT_EQ(out[0], -0.25f);
  EXPECT_EQ(out[1], 32767.0f / 32768.0f);
}

TEST(Mixdown, WritesNothingWithoutChannelsOrFrames) {
  float out[2] = {7.0f, 7.0f};
  const float in[2] = {1.0f, 1.0f};
  mixdown(in, 2, 0, out);
  EXPECT_EQ(out[0], 7.0f);
  BufferRef empty = bufferOf(SampleType::float32, 2, false, 0, sampleAt);
  EXPECT_TRUE(mixdown(*empty, out));
  EXPECT_EQ(out[0], 7.0f);
}

}  // namespace
}  // namespace ostrel
