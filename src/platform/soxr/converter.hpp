// Our sample-rate and format converter over libsoxr (high quality): from any
// float32 or int16 format (any rate, any channel count, interleaved or not)
// to a target format.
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
#include <vector>

#include "audio/pcm.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

class Converter {
 public:
  // Nothing when either format cannot carry audio or the resampler refuses
  // the pair of rates.
  static std::unique_ptr<Converter> make(const AudioFormat& from, const AudioFormat& to);
  ~Converter();

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Takes all of `input` and writes what it can deliver now into `output`,
  // setting its frame length (0 for an empty input). Resampled output that
  // does not fit stays inside and comes with the next call; the filter also
  // holds back a few milliseconds until more input or flush(). Fails, with
  // `output` left empty, when a buffer's format does not fit the converter,
  // when a same-rate conversion would not fit, or when the resampler reports
  // an error.
  Failure convert(const PCMBuffer& input, PCMBuffer& output);
  // Ends the stream: writes the held-back tail into `output`.
  Failure flush(PCMBuffer& output);

  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

 private:
  struct Resampler;
  Converter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> resampler);

  // Mixes `input` into `mixed_`: float32, interleaved, output channel count.
  void mix(const PCMBuffer& input);
  // Writes `frames` of `mixed_` into `output` in its own type and layout.
  void store(PCMBuffer& output, std::uint32_t frames) const;

  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Resampler> resampler_;  // absent when the rates agree
  std::vector<float> mixed_;
};

}  // namespace ostrel::platform
