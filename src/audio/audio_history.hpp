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

  // The audio of an utterance the first pass placed at [from, to): the
  // margin either side of the speech itself, clamped to what is kept; null
  // when nothing of [from - margin, to + margin) is kept.
  //
  // The first pass places an utterance only to its own frames, and not
  // alike from one run to the next (what came before it moves them), while
  // the final pass's words change with where its own frames fall on the
  // speech: the same sentence cut 11 ms later lost two words of nine. So
  // within [from - margin, to + margin) the speech is found to the sample
  // (where 5 ms stand within kSpeechDb of the loudest 5 ms there, and above
  // -70 dBFS), and the cut is the margin from there: the same speech is cut
  // alike wherever the first pass put its frames. Where the audio is loud
  // at an end of that span (speech or noise running on, the span all
  // silence), that end stays where the first pass put it.
  std::shared_ptr<const std::vector<float>> slice(std::int64_t from, std::int64_t to) const;
  static constexpr double kSpeechDb = 35.0;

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
