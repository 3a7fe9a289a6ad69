// Sample-rate and format conversion: from any float32 or int16 format (any
// rate, any channel count, interleaved or not) to a target format.
//
// One converter serves one input format of one stream: it keeps its
// resampling state from one buffer to the next, so a stream converted buffer
// by buffer comes out as if it had been converted whole. Channels are mixed
// before resampling: to one channel by averaging, from one channel by
// copying, otherwise input channel i feeds output channel i mod outputs.
//
// Not thread-safe: one thread at a time (a track's capture thread).
#pragma once

#include <memory>

#include "audio/pcm.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

class Converter {
 public:
  virtual ~Converter() = default;

  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;

  // Takes all of `input` and writes what it can deliver now into `output`,
  // setting its frame length (0 for an empty input). Resampled output that
  // does not fit stays inside and comes with the next call; the filter also
  // holds back a few milliseconds until more input or flush(). Fails, with
  // `output` left empty, when a buffer's format does not fit the converter,
  // when a same-rate conversion would not fit, or when the resampler reports
  // an error.
  virtual Failure convert(const PCMBuffer& input, PCMBuffer& output) = 0;
  // Ends the stream: writes the held-back tail into `output`.
  virtual Failure flush(PCMBuffer& output) = 0;
};

// A converter from `from` to `to`, from the backend the factory picks.
// Nothing when either format cannot carry audio or the resampler refuses the
// pair of rates.
std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace ostrel::platform
