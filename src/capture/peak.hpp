// peak: the loudest sample of a PCM buffer, the `level` both capture sources
// keep for the level meter. Stateless; callable on any thread.
#pragma once

#include "audio/pcm.hpp"

namespace ostrel {

// Real-time safe: the largest |sample| over every channel's first
// frameLength frames, clipped to 1.0. A NaN sample never raises it; a buffer
// without float samples, or with no frames, measures 0.0.
float peak(const PCMBuffer& buffer);

}  // namespace ostrel
