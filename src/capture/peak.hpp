// peak: the loudest sample of a PCM buffer, the `level` both capture sources
// keep for the level meter. Stateless; callable on any thread.
#pragma once

#include <cstdint>

#include "audio/pcm.hpp"

namespace ostrel {

// Real-time safe: the largest |sample| over every channel's first
// frameLength frames, clipped to 1.0. A NaN sample never raises it; a buffer
// without float samples, or with no frames, measures 0.0.
float peak(const PCMBuffer& buffer);

// What one captured buffer held, for the checks that watch a stream.
struct BufferMeasure {
  std::uint32_t frames = 0;
  double sampleRate = 0;
  float peak = 0;                // as peak()
  std::uint64_t samples = 0;     // every channel's samples
  std::uint64_t fullScale = 0;   // samples with |sample| >= the level asked for
};

// Real-time safe: peak() and, in the same pass over the samples, how many
// of them reach `fullScale` (a NaN never does). A buffer without float
// samples measures its frames and nothing else.
BufferMeasure measure(const PCMBuffer& buffer, float fullScale);

}  // namespace ostrel
