// Maps positions in the decoder's sample stream back to the time stamps of
// the inputs they came from, so results sit on the inputs' own timeline (the
// one clock both tracks of a session share) even where stamps jump.
// Used by one analyzer's worker thread only.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/speech.hpp"

namespace ostrel::platform::sphinx {

class Timeline {
 public:
  explicit Timeline(int decoderRate) : rate_(decoderRate) {}

  // The input stamped `stamp` begins at decoder sample `decoderSample`.
  // Inputs are appended in stream order.
  void append(std::int64_t decoderSample, MediaTime stamp);
  // The stamp time of decoder sample `decoderSample`, in the timescale of
  // the input it lies in (or the nearest one); invalid when that input's
  // stamp was not numeric or nothing was appended.
  MediaTime at(std::int64_t decoderSample) const;
  // The range from `begin` to `end` (decoder samples), in `begin`'s scale.
  MediaTimeRange range(std::int64_t begin, std::int64_t end) const;
  // Drops what lies wholly before `decoderSample`.
  void forgetBefore(std::int64_t decoderSample);

 private:
  struct Mark {
    std::int64_t sample;
    MediaTime stamp;
  };
  int rate_;
  std::deque<Mark> marks_;
};

}  // namespace ostrel::platform::sphinx
