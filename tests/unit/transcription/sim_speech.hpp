// A simulated platform with a scriptable speech engine for one test, plus
// helpers to make and read PCM buffers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/pcm.hpp"
#include "platform/platform.hpp"
#include "sim/sim_platform.hpp"
#include "support/event_capture.hpp"

namespace ostrel::test {

class SimSpeechTest : public ::testing::Test {
 protected:
  void SetUp() override { simulated_ = platform::sim::makePlatform(world_); }

  platform::sim::SpeechEngine& engine() { return *world_->speech; }
  // Stands still until the test advances it.
  platform::sim::VirtualClock& clock() { return *world_->clock; }

  std::shared_ptr<platform::sim::World> world_ = std::make_shared<platform::sim::World>();
  // What the components under test write; hand them wire_.sink().
  EventCapture wire_;
  // Hand this to the components under test; made again by a test that
  // replaces one of the world's parts.
  std::shared_ptr<platform::Platform> simulated_;
};

inline AudioFormat format(double rate, std::uint32_t channels,
                          SampleType type = SampleType::float32, bool interleaved = false) {
  return AudioFormat{rate, channels, type, interleaved};
}

// A buffer of `frames` frames whose sample of channel c at frame i is
// fill(i, c), stored in the format's own type and layout.
template <class Fill>
BufferRef makeBuffer(const AudioFormat& f, std::uint32_t frames, Fill fill) {
  BufferRef b = PCMBuffer::make(f, frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < f.channelCount; ++c) {
      const float v = float(fill(i, c));
      const std::size_t at = f.interleaved ? std::size_t{i} * f.channelCount + c : i;
      const std::uint32_t ch = f.interleaved ? 0 : c;
      if (f.sampleType == SampleType::float32) {
        b->floatChannelData()[ch][at] = v;
      } else {
        b->int16ChannelData()[ch][at] = std::int16_t(std::lrint(v * 32767.0f));
      }
    }
  b->setFrameLength(frames);
  return b;
}

inline BufferRef silence(const AudioFormat& f, std::uint32_t frames) {
  return makeBuffer(f, frames, [](std::uint32_t, std::uint32_t) { return 0.0; });
}

// Channel `channel` of a buffer as floats, whatever its type and layout.
inline std::vector<float> samples(const PCMBuffer& b, std::uint32_t channel = 0) {
  const AudioFormat& f = b.format();
  std::vector<float> out(b.frameLength());
  for (std::uint32_t i = 0; i < b.frameLength(); ++i) {
    const std::size_t at = f.interleaved ? std::size_t{i} * f.channelCount + channel : i;
    const std::uint32_t ch = f.interleaved ? 0 : channel;
    out[i] = f.sampleType == SampleType::float32 ? b.floatChannelData()[ch][at]
                                                 : float(b.int16ChannelData()[ch][at]) / 32768.0f;
  }
  return out;
}

}  // namespace ostrel::test
