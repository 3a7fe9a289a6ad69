/*
 * Feeds synthetic audio through converters made by makeConverter and compares what comes out with
 * values worked out from the signal itself. Sine tones test resampling by length, frequency, level
 * and filtering, while small hand-computed buffers test channel mixing and sample scaling exactly.
 * A converter holds back samples while it resamples, so a complete result is the output of convert
 * followed by that of flush. Both calls return something that tests true on failure, which is why
 * success is written as EXPECT_FALSE or ASSERT_FALSE.
 */
#include "platform/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transcription/sim_speech.hpp"

namespace ostrel::test {
namespace {

using platform::Converter;
using platform::makeConverter;

// Everything `converter` delivers for `input` converted whole, then flushed.
std::vector<float> convertWhole(Converter& converter, const PCMBuffer& input,
                                std::uint32_t channel = 0) {
  // Sizes the output by the rate ratio plus 16 spare frames: 48000 frames going to 16 kHz get room
  // for 16016.
  const double ratio = converter.outputFormat().sampleRate / input.format().sampleRate;
  BufferRef out =
      PCMBuffer::make(converter.outputFormat(), std::uint32_t(input.frameLength() * ratio) + 16);
  EXPECT_FALSE(converter.convert(input, *out));
  std::vector<float> all = samples(*out, channel);
  // The frames still inside the resampler come out here. Without them the result would be short
  // and the length checks would fail.
  BufferRef tail = PCMBuffer::make(converter.outputFormat(), 8192);
  EXPECT_FALSE(converter.flush(*tail));
  for (float v : samples(*tail, channel)) all.push_back(v);
  return all;
}

// Amplitude 0.5 gives an RMS of 0.5 / sqrt(2), about 0.354, the reference for the decibel checks
// below.
double tone(double hz, double rate, std::uint32_t i) {
  return 0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate);
}

// The range is half open and must not be empty, because the sum is divided by its length.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / double(to - from));
}

// A sine crosses zero upwards once per cycle, so the count over a known time gives the frequency.
// Starting at from + 1 keeps the look back at v[i - 1] inside the range.
std::size_t risingZeroCrossings(const std::vector<float>& v, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if (v[i - 1] < 0 && v[i] >= 0) ++n;
  return n;
}

struct ToneCase {
  const char* name;
  AudioFormat from;
  AudioFormat to;
};

class ConverterTone : public ::testing::TestWithParam<ToneCase> {};

// One second of a 1 kHz tone at amplitude 0.5 keeps its frequency and level
// and its length, in every channel of the output.
TEST_P(ConverterTone, KeepsFrequencyLevelAndLength) {
  const ToneCase& c = GetParam();
  const auto frames = std::uint32_t(c.from.sampleRate);
  // Every input channel carries the same tone, so averaging the channels leaves its level
  // unchanged and one expected value serves all formats.
  BufferRef in = makeBuffer(c.from, frames, [&](std::uint32_t i, std::uint32_t) {
    return tone(1000, c.from.sampleRate, i);
  });
  for (std::uint32_t ch = 0; ch < c.to.channelCount; ++ch) {
    // A new converter for each channel, since the last one has been flushed and convertWhole reads
    // only a single channel of its output.
    auto converter = makeConverter(c.from, c.to);
    ASSERT_TRUE(converter);
    const std::vector<float> out = convertWhole(*converter, *in, ch);
    EXPECT_NEAR(double(out.size()), c.to.sampleRate, 2.0) << describe(c.to);
    // Leave out the filter's run-in and run-out.
    const std::size_t from = out.size() / 10, to = out.size() - out.size() / 10;
    // For 16000 output samples the range is 1600 to 14400, or 0.8 seconds, so about 800 crossings
    // are expected.
    const double seconds = double(to - from) / c.to.sampleRate;
    EXPECT_NEAR(double(risingZeroCrossings(out, from, to)), 1000 * seconds, 1.0)
        << "channel " << ch;
    // Level relative to the ideal sine: 0 dB means unchanged, and the 0.5 dB allowed is roughly 6
    // percent of amplitude.
    const double dB = 20 * std::log10(rms(out, from, to) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(dB, 0.0, 0.5) << "channel " << ch;
  }
}

const AudioFormat kMono16k = format(16000, 1);

// The last argument turns each row's name into part of the test name, so the names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConverterTone,
    ::testing::Values(
        ToneCase{"stereo48kSplitToMono16k", format(48000, 2), kMono16k},
        ToneCase{"stereo48kInterleavedToMono16k", format(48000, 2, SampleType::float32, true),
                 kMono16k},
        ToneCase{"int16Stereo48kToMono16k", format(48000, 2, SampleType::int16, true), kMono16k},
        ToneCase{"int16SplitToInt16Mono16k", format(48000, 2, SampleType::int16, false),
                 format(16000, 1, SampleType::int16, true)},
        ToneCase{"mono44k1ToInt16Mono16k", format(44100, 1), format(16000, 1, SampleType::int16)},
        ToneCase{"mono16kToStereo48kInterleaved", kMono16k,
                 format(48000, 2, SampleType::float32, true)},
        ToneCase{"sameRateStereoToInt16Mono", format(48000, 2),
                 format(48000, 1, SampleType::int16)}),
    [](const auto& row) { return std::string(row.param.name); });

// A tone above the target's Nyquist frequency must not fold back into the
// speech band.
TEST(Converter, FiltersWhatTheTargetRateCannotCarry) {
  // At 16 kHz nothing above 8 kHz can be represented, so an unfiltered 10 kHz tone would reappear
  // at 6 kHz.
  const AudioFormat from = format(48000, 2);
  BufferRef in =
      makeBuffer(from, 48000, [](std::uint32_t i, std::uint32_t) { return tone(10000, 48000, i); });
  auto converter = makeConverter(from, kMono16k);
  const std::vector<float> out = convertWhole(*converter, *in);
  // Also guards the unsigned subtraction below: with fewer than 500 samples, out.size() - 500
  // would wrap around to a huge index.
  ASSERT_GT(out.size(), 1000u);
  // The added 1e-12 keeps the logarithm finite when the output is pure silence, which then reads
  // as -240 dB.
  const double dB =
      20 * std::log10(rms(out, 500, out.size() - 500) / (0.5 / std::sqrt(2.0)) + 1e-12);
  EXPECT_LT(dB, -60.0);
}

// The resampling state carries over from buffer to buffer: a stream cut into
// odd-sized pieces, each given only the headroom a track allocates, converts
// exactly like the whole.
TEST(Converter, StreamInPiecesConvertsLikeTheWhole) {
  const AudioFormat from = format(48000, 2, SampleType::float32, true);
  std::uint32_t seed = 12345;
  const std::uint32_t total = 48000;
  BufferRef whole = makeBuffer(from, total, [&](std::uint32_t i, std::uint32_t c) {
    // A small generator with a fixed seed makes the noise the same on every run. The top 24 bits
    // scale to the range from 0 up to 1, so the noise term stays between -0.1 and 0.1, on top of
    // tones at 440 and 740 Hz.
    seed = seed * 1664525u + 1013904223u;
    return 0.3 * tone(440 + 300 * c, 48000, i) + 0.2 * (double(seed >> 8) / double(1 << 24) - 0.5);
  });
  auto reference = makeConverter(from, kMono16k);
  const std::vector<float> expected = convertWhole(*reference, *whole);

  auto converter = makeConverter(from, kMono16k);
  // The sizes repeat in this order until the input is used up, and include a single frame and an
  // empty piece. One round is 7062 frames, so after six rounds 5628 remain and the final piece is
  // cut from 4096 to 3663.
  const std::uint32_t pieces[] = {1, 7, 480, 441, 1023, 13, 4096, 2, 0, 999};
  std::vector<float> got;
  std::uint32_t at = 0;
  for (std::size_t k = 0; at < total; ++k) {
    const std::uint32_t n = std::min(pieces[k % std::size(pieces)], total - at);
    BufferRef piece = makeBuffer(from, n, [&](std::uint32_t i, std::uint32_t c) {
      // Interleaved data lives behind the first channel pointer, so channel c of frame at + i is
      // found at twice the frame index plus c.
      return whole->floatChannelData()[0][std::size_t{at + i} * 2 + c];
    });
    // Room for a third of the piece plus 16 frames: 480 input frames get 176, and a single frame
    // gets 16.
    BufferRef out = PCMBuffer::make(kMono16k, std::uint32_t(n / 3.0) + 16);
    ASSERT_FALSE(converter->convert(*piece, *out));
    for (float v : samples(*out)) got.push_back(v);
    at += n;
  }
  BufferRef tail = PCMBuffer::make(kMono16k, 8192);
  ASSERT_FALSE(converter->flush(*tail));
  for (float v : samples(*tail)) got.push_back(v);

  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], expected[i], 1e-6) << "sample " << i;
}

TEST(Converter, EmptyInputGivesEmptyOutput) {
  auto converter = makeConverter(format(48000, 2), kMono16k);
  BufferRef in = PCMBuffer::make(format(48000, 2), 480);
  BufferRef out = PCMBuffer::make(kMono16k, 16);
  // A leftover length from earlier use. The converter has to set it to 0 itself, or the caller
  // would take five old samples for new output.
  out->setFrameLength(5);
  EXPECT_FALSE(converter->convert(*in, *out));
  EXPECT_EQ(out->frameLength(), 0u);
}

// Mixing is exact where no resampling happens: stereo averages to mono,
// mono copies to every channel, int16 scales by 2^15.
TEST(Converter, SameRateMixesChannels) {
  // Frame 0 averages 0 and -0.25 to -0.125, and frame 1 averages 0.5 and -0.25 to 0.125. All these
  // values are exact in binary, so they can be compared for equality.
  BufferRef stereo =
      makeBuffer(format(8000, 2, SampleType::float32, true), 4,
                 [](std::uint32_t i, std::uint32_t c) { return c == 0 ? 0.5 * i : -0.25; });
  auto down = makeConverter(stereo->format(), format(8000, 1));
  BufferRef mono = PCMBuffer::make(format(8000, 1), 4);
  ASSERT_FALSE(down->convert(*stereo, *mono));
  EXPECT_EQ(samples(*mono), (std::vector<float>{-0.125f, 0.125f, 0.375f, 0.625f}));

  BufferRef pcm = PCMBuffer::make(format(8000, 1, SampleType::int16), 3);
  // The lowest int16 value divided by 32768 is exactly -1, and 16384 gives 0.5.
  pcm->int16ChannelData()[0][0] = -32768;
  pcm->int16ChannelData()[0][1] = 16384;
  pcm->int16ChannelData()[0][2] = 0;
  pcm->setFrameLength(3);
  auto up = makeConverter(pcm->format(), format(8000, 3, SampleType::float32, true));
  BufferRef three = PCMBuffer::make(format(8000, 3, SampleType::float32, true), 3);
  ASSERT_FALSE(up->convert(*pcm, *three));
  for (std::uint32_t c = 0; c < 3; ++c)
    EXPECT_EQ(samples(*three, c), (std::vector<float>{-1.0f, 0.5f, 0.0f}));
}

TEST(Converter, ReportsBuffersThatDoNotFit) {
  auto converter = makeConverter(format(48000, 2), kMono16k);
  // Only the sample rate differs from what the converter was made for; further down, only the
  // channel count of the output does.
  BufferRef wrongInput = silence(format(44100, 2), 480);
  BufferRef out = PCMBuffer::make(kMono16k, 176);
  EXPECT_TRUE(converter->convert(*wrongInput, *out));
  BufferRef wrongOutput = PCMBuffer::make(format(16000, 2), 176);
  EXPECT_TRUE(converter->convert(*silence(format(48000, 2), 480), *wrongOutput));

  // Without resampling nothing can wait inside for room.
  auto same = makeConverter(format(16000, 2), kMono16k);
  BufferRef small = PCMBuffer::make(kMono16k, 100);
  // One frame too many for the 100 available. The call fails as a whole and leaves the output
  // empty instead of filling it with the first 100 frames.
  EXPECT_TRUE(same->convert(*silence(format(16000, 2), 101), *small));
  EXPECT_EQ(small->frameLength(), 0u);
}

TEST(Converter, RefusesFormatsThatCannotCarryAudio) {
  // NaN compares false with everything, so a plain test for a rate of zero or less would let it
  // through. Each bad format is tried as source and as target.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const AudioFormat& bad :
       {format(0, 1), format(-48000, 1), format(nan, 1), format(48000, 0)}) {
    EXPECT_FALSE(makeConverter(bad, kMono16k)) << describe(bad);
    EXPECT_FALSE(makeConverter(kMono16k, bad)) << describe(bad);
  }
}

}  // namespace
}  // namespace ostrel::test
