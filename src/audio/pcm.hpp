// Audio formats and PCM buffers: our own value types, shared by every
// backend, the capture sources, the tracks and the converter.
//
// A buffer is shared by reference (std::shared_ptr): whoever receives one may
// keep it, so producers never change a buffer after handing it on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

enum class SampleType : std::uint8_t { float32, int16 };

// The raw stream description a platform reports for a stream (the shape of a
// Core Audio AudioStreamBasicDescription, 40 bytes there). Only linear PCM in
// 32-bit float or 16-bit signed integer makes a usable AudioFormat.
struct StreamDescription {
  static constexpr std::uint32_t kLinearPCM = 0x6c70636d;  // 'lpcm'
  static constexpr std::uint32_t kFlagIsFloat = 1u << 0;
  static constexpr std::uint32_t kFlagIsSignedInteger = 1u << 2;
  static constexpr std::uint32_t kFlagIsNonInterleaved = 1u << 5;

  double sampleRate = 0;
  std::uint32_t formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;

  // A float32 description of the given layout, as a backend reports it.
  static StreamDescription float32(double rate, std::uint32_t channels, bool interleaved);
};

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleType sampleType = SampleType::float32;
  bool interleaved = false;

  // Nothing when the rate is not a positive finite number or there are no
  // channels: such a description cannot carry audio.
  static std::optional<AudioFormat> make(SampleType type, double rate, std::uint32_t channels,
                                         bool interleaved);
  // Nothing unless the description is linear PCM in float32 or int16 with a
  // consistent frame size.
  static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& d);

  std::uint32_t bytesPerSample() const { return sampleType == SampleType::float32 ? 4 : 2; }
  bool operator==(const AudioFormat&) const = default;
};

// "48000 Hz, 2 ch, float32, non-interleaved": for test messages and logs.
std::string describe(const AudioFormat& f);

class PCMBuffer {
 public:
  // Nothing when the format has no channels. The frame length starts at 0.
  static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }

  // Channel pointers for float32 data: one per channel when non-interleaved,
  // only the first (the whole interleaved block) when interleaved. Null for a
  // non-float format.
  float* const* floatChannelData() { return float_.empty() ? nullptr : float_.data(); }
  const float* const* floatChannelData() const {
    return float_.empty() ? nullptr : reinterpret_cast<const float* const*>(float_.data());
  }
  // The same for int16 data; null for a float format.
  std::int16_t* const* int16ChannelData() { return int16_.empty() ? nullptr : int16_.data(); }
  const std::int16_t* const* int16ChannelData() const {
    return int16_.empty() ? nullptr : reinterpret_cast<const std::int16_t* const*>(int16_.data());
  }

  PCMBuffer(const PCMBuffer&) = delete;
  PCMBuffer& operator=(const PCMBuffer&) = delete;

 private:
  PCMBuffer(const AudioFormat& format, std::uint32_t capacity);

  AudioFormat format_;
  std::uint32_t capacity_ = 0;
  std::uint32_t length_ = 0;
  std::unique_ptr<std::byte[]> storage_;
  std::vector<float*> float_;
  std::vector<std::int16_t*> int16_;
};

using BufferRef = std::shared_ptr<PCMBuffer>;

}  // namespace ostrel
