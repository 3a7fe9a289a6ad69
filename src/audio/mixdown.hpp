// Mixdown: many channels to one, with the same arithmetic wherever audio is
// mixed down (the microphone, the tap's streams, the echo reference, the
// converter, the decoder), so one signal never differs by the route it took.
//
// Each mono sample is the single-precision sum of its frame's channels, in
// channel order starting from 0, times 1/c: multiplied, never divided by c,
// which differs in the last bit for some frames. int16 samples count as
// v / 32768.
//
// Real-time: nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/pcm.hpp"

namespace ostrel {

// `frames` interleaved frames of `channels` float samples into `mono`
// (`frames` samples). No channels: nothing is written.
void mixdown(const float* interleaved, std::size_t frames, std::uint32_t channels, float* mono);

// Every frame of `buffer` (float32 or int16, interleaved or not) into
// `mono`, which holds frameLength() samples. False, with nothing written,
// when the buffer has no channels or no samples of its declared type.
bool mixdown(const PCMBuffer& buffer, float* mono);

}  // namespace ostrel
