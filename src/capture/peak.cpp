#include "capture/peak.hpp"

#include <cmath>
#include <cstddef>

namespace ostrel {

namespace {

// `a > m ? a : m`: a NaN compares false and leaves the maximum alone. The
// order of comparisons cannot change a maximum that NaN never enters, so
// eight running maxima side by side give the same result as one, without
// one long dependency chain (and the compiler turns them into vector maxima).
inline float raise(float m, float x) {
  const float a = std::fabs(x);
  return a > m ? a : m;
}

float loudest(const float* samples, std::size_t n, float m) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes];
  for (float& lane : lanes) lane = m;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = raise(lanes[k], samples[i + k]);
  for (; i < n; ++i) m = raise(m, samples[i]);
  for (float lane : lanes) m = lane > m ? lane : m;
  return m;
}

// loudest() that also counts the samples at or above `level`; the count
// is kept per lane too, so the loop stays free of a shared dependency.
float loudestCounting(const float* samples, std::size_t n, float m, float level, std::uint64_t& count) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes];
  std::uint32_t counts[kLanes] = {};
  for (float& lane : lanes) lane = m;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float a = std::fabs(samples[i + k]);
      lanes[k] = a > lanes[k] ? a : lanes[k];
      counts[k] += a >= level ? 1u : 0u;
    }
  }
  for (; i < n; ++i) {
    const float a = std::fabs(samples[i]);
    m = a > m ? a : m;
    count += a >= level ? 1u : 0u;
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    m = lanes[k] > m ? lanes[k] : m;
    count += counts[k];
  }
  return m;
}

}  // namespace

BufferMeasure measure(const PCMBuffer& buffer, float fullScale) {
  const AudioFormat& format = buffer.format();
  BufferMeasure out;
  out.frames = buffer.frameLength();
  out.sampleRate = format.sampleRate;
  const float* const* data = buffer.floatChannelData();
  if (data == nullptr) return out;
  const std::size_t frames = buffer.frameLength();
  out.samples = std::uint64_t{frames} * format.channelCount;
  float m = 0.0f;
  if (format.interleaved) {
    m = loudestCounting(data[0], frames * format.channelCount, m, fullScale, out.fullScale);
  } else {
    for (std::uint32_t ch = 0; ch < format.channelCount; ++ch)
      m = loudestCounting(data[ch], frames, m, fullScale, out.fullScale);
  }
  out.peak = m < 1.0f ? m : 1.0f;
  return out;
}

float peak(const PCMBuffer& buffer) {
  const float* const* data = buffer.floatChannelData();
  if (data == nullptr) return 0.0f;
  const AudioFormat& format = buffer.format();
  const std::size_t frames = buffer.frameLength();
  float m = 0.0f;
  if (format.interleaved) {
    m = loudest(data[0], frames * format.channelCount, m);
  } else {
    for (std::uint32_t ch = 0; ch < format.channelCount; ++ch) m = loudest(data[ch], frames, m);
  }
  return m < 1.0f ? m : 1.0f;
}

}  // namespace ostrel
