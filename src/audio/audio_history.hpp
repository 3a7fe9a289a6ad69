// The recent mono audio of one stream, by stream sample number (the first
// sample appended is number 0): what an utterance's audio is cut from once
// the utterance has ended. It keeps the longest utterance with its margins
// and two seconds more, and lets older samples go a second or more at a
// time, not on every buffer, since each trim moves everything kept.
//
// Not thread-safe: the reader of one stream owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrel {

class AudioHistory {
 public:
  // `longest` and `margin` in samples at `rate` a second.
  AudioHistory(int rate, std::int64_t longest, std::int64_t margin);

  // The samples that follow the last ones appended.
  void append(std::span<const float> samples);

  // Samples [from - margin, to + margin) of the stream, clamped to what is
  // kept; null when none of them is kept.
  std::shared_ptr<const std::vector<float>> slice(std::int64_t from, std::int64_t to) const;

  // The number of the oldest sample kept, and the one after the newest.
  std::int64_t first() const { return first_; }
  std::int64_t end() const { return first_ + std::int64_t(samples_.size()); }

 private:
  const std::int64_t rate_;
  const std::int64_t margin_;
  const std::int64_t keep_;
  std::vector<float> samples_;
  std::int64_t first_ = 0;
};

}  // namespace ostrel
