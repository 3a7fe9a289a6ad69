// ResamplingStage: one stream's way through a Converter into one target
// format, buffer by buffer, keeping its capture times and flushing its tail.
//
// Every output buffer carries the capture time of its first frame. The
// converter holds back a few milliseconds of what it was given (its
// filter's look-ahead), so an output ends that much before its input did:
// the stage counts the audio that went in and the frames that came out,
// and the difference moves the output's end back from the input's. An
// input without a capture time continues where the previous output ended.
//
// When the input's format changes, a new converter starts a new stream; the
// old one's tail is dropped unless the caller takes it first with flush()
// (changes() says when that is due). The counts start over; the timeline
// runs on.
//
// Not thread-safe: one thread at a time (the capture thread of the stream).
#pragma once

#include <cstdint>
#include <memory>

#include "audio/pcm.hpp"
#include "platform/converter.hpp"

namespace ostrel::platform {

class ResamplingStage {
 public:
  // Each output has room for the rate ratio's share of its input plus
  // `slack` frames; what does not fit waits inside the converter for the
  // next input.
  explicit ResamplingStage(const AudioFormat& target, std::uint32_t slack = 16)
      : target_(target), slack_(slack) {}

  const AudioFormat& target() const { return target_; }

  // Whether `format` would end the current stream: a converter exists, for
  // another input format.
  bool changes(const AudioFormat& format) const {
    return converter_ && !(converter_->inputFormat() == format);
  }

  // `input` in the target format, stamped; nothing when the converter gave
  // no frames for it yet, failed, or could not be made (the next input tries
  // again).
  BufferRef convert(const PCMBuffer& input);
  // The same for an input whose last frame ends at capture time `inputEnd`
  // (ns), whatever its own capture time says.
  BufferRef convert(const PCMBuffer& input, std::int64_t inputEnd);
  // Ends the stream: the next piece of what the converter held back,
  // stamped as continuing the output; nothing once all of it is out.
  BufferRef flush();

  // Capture time just after the last frame handed out; 0 before any.
  std::int64_t end() const { return end_; }

 private:
  static constexpr int kFlushPieces = 100;  // a tail never takes more

  AudioFormat target_;
  std::uint32_t slack_;
  std::unique_ptr<Converter> converter_;
  double inSeconds_ = 0;        // audio given to the current converter
  std::int64_t outFrames_ = 0;  // frames it gave back
  std::int64_t end_ = 0;
  int flushed_ = 0;  // pieces of the current tail handed out
};

}  // namespace ostrel::platform
