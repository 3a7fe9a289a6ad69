// ResamplingStage: a sound keeps its capture time through the converter, its
// pieces join without gaps, the tail comes out with flush(), and a change of
// input format starts a new stream on the same timeline.
#include "platform/resampling_stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace ostrel::platform {
namespace {

constexpr std::int64_t kEpoch = 5'000'000'000;
const AudioFormat kTarget{16000, 1, SampleType::float32, false};
constexpr std::int64_t kTargetNs = 62500;  // one 16 kHz sample

// `frames` interleaved frames at `rate` with `channels` channels, silent but
// for a click on every channel at stream frame `click`; the piece starts at
// stream frame `first`, captured at `stamp` (0: unstamped).
BufferRef piece(double rate, std::uint32_t channels, std::int64_t first, std::uint32_t frames,
                std::int64_t click, std::int64_t stamp) {
  BufferRef b = PCMBuffer::make(AudioFormat{rate, channels, SampleType::float32, true}, frames);
  b->setFrameLength(frames);
  b->setCaptureTime(stamp);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c)
      b->floatChannelData()[0][std::size_t{f} * channels + c] = first + f == click ? 0.9f : 0.0f;
  return b;
}

struct Output {
  std::vector<BufferRef> buffers;
  std::int64_t frames = 0;
  // Capture time of the loudest output sample.
  std::int64_t loudestAt = 0;
  float loudest = 0;
  // The largest distance between one buffer's end and the next one's start.
  std::int64_t worstJoin = 0;

  void add(const BufferRef& b) {
    if (!b) return;
    if (!buffers.empty()) {
      const BufferRef& last = buffers.back();
      const std::int64_t end = last->captureTime() + std::int64_t(last->frameLength()) * kTargetNs;
      worstJoin = std::max<std::int64_t>(worstJoin, std::llabs(b->captureTime() - end));
    }
    for (std::uint32_t i = 0; i < b->frameLength(); ++i) {
      const float v = std::fabs(b->floatChannelData()[0][i]);
      if (v > loudest) {
        loudest = v;
        loudestAt = b->captureTime() + std::int64_t(i) * kTargetNs;
      }
    }
    frames += b->frameLength();
    buffers.push_back(b);
  }
};

TEST(ResamplingStage, AClickKeepsItsCaptureTimeAndThePiecesJoin) {
  struct Row {
    const char* name;
    double rate;
    std::uint32_t channels;
    std::uint32_t pieceFrames;
  };
  const Row rows[] = {
      {"48 kHz stereo, 100 ms pieces", 48000, 2, 4800},
      {"44.1 kHz mono, uneven pieces", 44100, 1, 1013},
      {"16 kHz mono passes at its rate", 16000, 1, 160},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResamplingStage stage(kTarget);
    const auto total = std::int64_t(r.rate * 2);  // 2 s
    const std::int64_t click = std::int64_t(r.rate * 1.23);
    Output out;
    for (std::int64_t at = 0; at < total; at += r.pieceFrames) {
      const auto n = std::uint32_t(std::min<std::int64_t>(r.pieceFrames, total - at));
      const std::int64_t stamp = kEpoch + std::llround(double(at) * 1e9 / r.rate);
      out.add(stage.convert(*piece(r.rate, r.channels, at, n, click, stamp)));
    }
    while (BufferRef tail = stage.flush()) out.add(tail);
    EXPECT_EQ(stage.flush(), nullptr);
    ASSERT_FALSE(out.buffers.empty());
    for (const BufferRef& b : out.buffers) EXPECT_EQ(b->format(), kTarget);
    // Every frame that went in came out, the tail included.
    EXPECT_NEAR(double(out.frames), 32000.0, 1.0);
    EXPECT_LE(out.worstJoin, 1000);  // rounding only, well under a sample
    const std::int64_t clickAt = kEpoch + std::llround(double(click) * 1e9 / r.rate);
    EXPECT_GT(out.loudest, 0.2f);  // a one-sample click keeps about 16000/rate of its height
    EXPECT_LE(std::llabs(out.loudestAt - clickAt), kTargetNs) << out.loudestAt - clickAt;
    EXPECT_EQ(stage.end(), out.buffers.back()->captureTime() +
                               std::int64_t(out.buffers.back()->frameLength()) * kTargetNs);
  }
}

TEST(ResamplingStage, UnstampedInputContinuesAndAnExplicitEndWins) {
  ResamplingStage stage(kTarget);
  Output out;
  out.add(stage.convert(*piece(16000, 1, 0, 1600, -1, kEpoch)));
  out.add(stage.convert(*piece(16000, 1, 1600, 1600, -1, 0)));
  ASSERT_EQ(out.buffers.size(), 2u);
  EXPECT_EQ(out.buffers[1]->captureTime(), kEpoch + 1600 * kTargetNs);
  // An explicit end overrides the buffer's own stamp.
  BufferRef third = stage.convert(*piece(16000, 1, 3200, 1600, -1, 1), kEpoch + 7'000'000'000);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->captureTime(), kEpoch + 7'000'000'000 - 1600 * kTargetNs);
}

// A new input format is a new stream: the caller that wants the old tail
// takes it with flush() first, and the click after the change still lands
// at its own time.
TEST(ResamplingStage, AFormatChangeStartsANewStreamOnTheSameTimeline) {
  for (bool takeTail : {false, true}) {
    SCOPED_TRACE(takeTail ? "tail taken" : "tail dropped");
    ResamplingStage stage(kTarget);
    Output out;
    EXPECT_FALSE(stage.changes(AudioFormat{48000, 2, SampleType::float32, true}));
    for (std::int64_t at = 0; at < 48000; at += 4800)
      out.add(stage.convert(*piece(48000, 2, at, 4800, -1, kEpoch + at * 1'000'000'000 / 48000)));
    const AudioFormat next{44100, 1, SampleType::float32, true};
    EXPECT_TRUE(stage.changes(next));
    EXPECT_FALSE(stage.changes(AudioFormat{48000, 2, SampleType::float32, true}));
    if (takeTail) {
      while (BufferRef tail = stage.flush()) out.add(tail);
    }
    const std::int64_t before = out.frames;
    if (takeTail) {
      EXPECT_NEAR(double(before), 16000.0, 1.0);
    } else {
      EXPECT_LT(before, 15999);  // the converter's look-ahead stayed inside
      EXPECT_GT(before, 15000);
    }
    const std::int64_t start = kEpoch + 1'000'000'000;
    const std::int64_t click = 44100 / 2;
    for (std::int64_t at = 0; at < 44100; at += 4410)
      out.add(stage.convert(*piece(44100, 1, at, 4410, click, start + at * 1'000'000'000 / 44100)));
    while (BufferRef tail = stage.flush()) out.add(tail);
    EXPECT_NEAR(double(out.frames - before), 16000.0, 1.0);
    EXPECT_LE(std::llabs(out.loudestAt - (start + 500'000'000)), kTargetNs);
  }
}

}  // namespace
}  // namespace ostrel::platform
