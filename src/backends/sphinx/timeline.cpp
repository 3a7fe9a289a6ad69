/*
 * Keeps one mark per appended input and turns a decoder position into a time by taking the last
 * mark at or before it and adding the distance. This relies on marks arriving in rising sample
 * order.
 */
#include "backends/sphinx/timeline.hpp"

#include <cmath>

namespace ostrel::platform::sphinx {

void Timeline::append(std::int64_t decoderSample, MediaTime stamp) {
  marks_.push_back(Mark{decoderSample, stamp});
}

MediaTime Timeline::at(std::int64_t decoderSample) const {
  if (marks_.empty()) return MediaTime{};
  // A position before the first mark counts back from it.
  const Mark* mark = &marks_.front();
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (it->sample <= decoderSample) {
      mark = &*it;
      break;
    }
  }
  if (!mark->stamp.isNumeric()) return MediaTime{};
  // At rate 16000, 8000 samples past a mark of timescale 48000 add 24000 ticks.
  const double offset = double(decoderSample - mark->sample) * mark->stamp.timescale / rate_;
  return MediaTime::make(mark->stamp.value + std::llround(offset), mark->stamp.timescale);
}

MediaTimeRange Timeline::range(std::int64_t begin, std::int64_t end) const {
  MediaTime start = at(begin);
  MediaTime stop = at(end);
  if (!start.isNumeric() || !stop.isNumeric()) return MediaTimeRange{};
  // The ends may differ in timescale, so they are subtracted in seconds; a backward stamp jump
  // gives length 0.
  const std::int64_t length =
      std::llround((stop.seconds() - start.seconds()) * start.timescale);
  return MediaTimeRange{start, MediaTime::make(length > 0 ? length : 0, start.timescale)};
}

// Marks at 0, 1600 and 3200 with position 2000 lose only the first: 1600 still covers 2000.
void Timeline::forgetBefore(std::int64_t decoderSample) {
  while (marks_.size() > 1 && marks_[1].sample <= decoderSample) marks_.pop_front();
}

}  // namespace ostrel::platform::sphinx
