/*
 * Averages the channels of each frame into one float sample, from raw interleaved floats or from a
 * PCMBuffer. The buffer form chooses by sample type and layout: interleaved floats go to the raw
 * form, interleaved int16 is summed in place, and separate planes go through sumPlanes followed by
 * one scaling pass. Each path sums in channel order and scales last, which keeps their rounding
 * alike.
 */
#include "audio/mixdown.hpp"

#include <algorithm>

namespace ostrel {

namespace {

constexpr float kInt16Scale = 32768.0f;

// Channel by channel over the whole run: the same additions in the same
// order per frame as frame by frame, but in contiguous runs.
template <class T>
void sumPlanes(const T* const* planes, std::size_t frames, std::uint32_t channels, float* mono) {
  // The planes are added onto mono, so whatever it held before has to go first.
  std::fill(mono, mono + frames, 0.0f);
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    // __restrict promises that no plane overlaps mono; mixing into one of the source planes would
    // break that.
    const T* __restrict from = planes[ch];
    float* __restrict to = mono;
    if constexpr (sizeof(T) == sizeof(float)) {
      for (std::size_t i = 0; i < frames; ++i) to[i] += from[i];
    } else {
      for (std::size_t i = 0; i < frames; ++i) to[i] += float(from[i]) / kInt16Scale;
    }
  }
}

}  // namespace

void mixdown(const float* interleaved, std::size_t frames, std::uint32_t channels, float* mono) {
  // Returns before the division by zero channels below.
  if (channels == 0) return;
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = interleaved + i * channels;
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
    mono[i] = sum * scale;
  }
}

bool mixdown(const PCMBuffer& buffer, float* mono) {
  const AudioFormat& f = buffer.format();
  const std::uint32_t channels = f.channelCount;
  const std::size_t frames = buffer.frameLength();
  if (channels == 0) return false;
  const float scale = 1.0f / static_cast<float>(channels);
  if (f.sampleType == SampleType::float32) {
    const float* const* data = buffer.floatChannelData();
    if (data == nullptr) return false;
    if (f.interleaved) {
      mixdown(data[0], frames, channels, mono);
      return true;
    }
    sumPlanes(data, frames, channels, mono);
  } else {
    const std::int16_t* const* data = buffer.int16ChannelData();
    if (data == nullptr) return false;
    if (f.interleaved) {
      for (std::size_t i = 0; i < frames; ++i) {
        const std::int16_t* frame = data[0] + i * channels;
        float sum = 0.0f;
        // Two channels of 16384 and -8192 give 0.5 - 0.25 = 0.25, and the scale of 0.5 makes that
        // 0.125.
        for (std::uint32_t c = 0; c < channels; ++c) sum += float(frame[c]) / kInt16Scale;
        mono[i] = sum * scale;
      }
      return true;
    }
    sumPlanes(data, frames, channels, mono);
  }
  // Only the planar paths get here; the interleaved ones have scaled already and returned.
  for (std::size_t i = 0; i < frames; ++i) mono[i] *= scale;
  return true;
}

}  // namespace ostrel
