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

}  // namespace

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
