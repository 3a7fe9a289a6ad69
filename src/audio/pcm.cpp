/*
 * Translates between stream descriptions and the AudioFormat used here, and lays out sample
 * buffers for such a format. A description is accepted only if it is linear PCM in float32 or
 * int16 with tightly packed frames, and it then passes the same rate and channel checks as a
 * format made directly. A buffer is one zeroed block with typed pointers into it, one per plane.
 */
#include "audio/pcm.hpp"

#include <cmath>
#include <cstring>

namespace ostrel {

StreamDescription StreamDescription::float32(double rate, std::uint32_t channels, bool interleaved) {
  StreamDescription d;
  d.sampleRate = rate;
  d.formatID = kLinearPCM;
  d.formatFlags = kFlagIsFloat | (interleaved ? 0 : kFlagIsNonInterleaved);
  // Bytes per frame cover one plane only when channels are apart: stereo is 8 interleaved and 4
  // otherwise.
  d.bytesPerFrame = interleaved ? 4 * channels : 4;
  d.bytesPerPacket = d.bytesPerFrame;
  d.framesPerPacket = 1;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  return d;
}

std::optional<AudioFormat> AudioFormat::make(SampleType type, double rate, std::uint32_t channels,
                                             bool interleaved) {
  // Written as !(rate > 0) so that NaN is refused too; rate <= 0 would let it through.
  if (!(rate > 0) || !std::isfinite(rate) || channels == 0) return std::nullopt;
  return AudioFormat{rate, channels, type, interleaved};
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
  if (d.formatID != StreamDescription::kLinearPCM) return std::nullopt;
  SampleType type;
  if ((d.formatFlags & StreamDescription::kFlagIsFloat) && d.bitsPerChannel == 32) {
    type = SampleType::float32;
  } else if (!(d.formatFlags & StreamDescription::kFlagIsFloat) &&
             (d.formatFlags & StreamDescription::kFlagIsSignedInteger) && d.bitsPerChannel == 16) {
    type = SampleType::int16;
  } else {
    return std::nullopt;
  }
  const bool interleaved = !(d.formatFlags & StreamDescription::kFlagIsNonInterleaved);
  const std::uint32_t bytes = d.bitsPerChannel / 8;
  const std::uint32_t frameBytes = interleaved ? bytes * d.channelsPerFrame : bytes;
  // Refuses padded frames: interleaved stereo int16 must have exactly 4 bytes per frame,
  // non-interleaved 2.
  if (d.bytesPerFrame != frameBytes || d.framesPerPacket != 1) return std::nullopt;
  return make(type, d.sampleRate, d.channelsPerFrame, interleaved);
}

std::string describe(const AudioFormat& f) {
  // The cast drops any fraction, so 44100.5 prints as 44100.
  std::string s = std::to_string(static_cast<long long>(f.sampleRate)) + " Hz, " +
                  std::to_string(f.channelCount) + " ch, ";
  s += f.sampleType == SampleType::float32 ? "float32" : "int16";
  s += f.interleaved ? ", interleaved" : ", non-interleaved";
  return s;
}

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (format.channelCount == 0) return nullptr;
  return std::shared_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), capacity_(capacity) {
  // Widened before multiplying, so the product is not cut to 32 bits.
  const std::size_t samples = std::size_t{capacity} * format.channelCount;
  const std::size_t bytes = samples * format.bytesPerSample();
  // Zeroed so a buffer whose frame length is raised without a fill holds
  // silence, not old heap contents.
  storage_.reset(new std::byte[bytes ? bytes : 1]());
  const std::uint32_t pointers = format.interleaved ? 1 : format.channelCount;
  for (std::uint32_t i = 0; i < pointers; ++i) {
    // Planes lie end to end at full capacity, whatever the frame length: with 512 float frames,
    // plane 1 starts at byte 2048. The pointers live only as long as storage_.
    std::byte* p = storage_.get() + std::size_t{i} * capacity * format.bytesPerSample();
    if (format.sampleType == SampleType::float32) {
      float_.push_back(reinterpret_cast<float*>(p));
    } else {
      int16_.push_back(reinterpret_cast<std::int16_t*>(p));
    }
  }
}

}  // namespace ostrel
