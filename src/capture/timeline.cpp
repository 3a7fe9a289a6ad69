#include "capture/timeline.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

Timeline::Timeline(double rate) : seen_(kMaxPieces), rate_(rate) {}

void Timeline::reset(double rate) {
  started_ = false;
  late_ = false;
  count_ = 0;
  rate_ = rate;
  frames_ = 0;
}

// Counted in samples, so no rounding piles up over pieces.
std::int64_t Timeline::position() const { return std::llround(double(frames_) * 1e9 / rate_); }

std::int64_t Timeline::place(std::int64_t stamp, std::int64_t frames) {
  const std::int64_t at = position();
  if (stamp == 0) {
    if (!started_) {  // nothing says where it starts
      origin_ = -at;
      startedAt_ = lastAt_ = at;
      started_ = true;
    }
  } else {
    const std::int64_t origin = stamp - at;
    if (!started_ || origin - origin_ > kJumpNs || origin_ - origin > kJumpNs) {
      origin_ = origin;
      startedAt_ = lastAt_ = at;
      count_ = 0;
      started_ = true;
      late_ = false;
    }
    // Every stamp over kStepAfterNs of the stream later than the timeline by
    // kStepNs or more: a stretch the server captured nothing for (or a word
    // it corrected), not a cycle's jitter. Taken at once, from the earliest
    // of them, as a timeline of its own.
    if (origin - origin_ >= kStepNs) {
      if (!late_) {
        late_ = true;
        lateSince_ = at;
        lateOrigin_ = origin;
      }
      lateOrigin_ = std::min(lateOrigin_, origin);
      if (at + std::llround(double(frames) * 1e9 / rate_) - lateSince_ >= kStepAfterNs) {
        origin_ = lateOrigin_;
        startedAt_ = lastAt_ = at;
        count_ = 0;
        late_ = false;
      }
    } else {
      late_ = false;
    }
    while (count_ > 0 && seen_[(front_ + count_ - 1) % kMaxPieces].origin >= origin) --count_;
    if (count_ == kMaxPieces) {
      front_ = (front_ + 1) % kMaxPieces;
      --count_;
    }
    seen_[(front_ + count_) % kMaxPieces] = Seen{at, origin};
    ++count_;
    while (seen_[front_].position < at - kSettleNs) {
      front_ = (front_ + 1) % kMaxPieces;
      --count_;
    }
    const std::int64_t earliest = seen_[front_].origin;
    if (at - startedAt_ < kSettleNs) {
      origin_ = std::min(origin_, earliest);
    } else {
      const auto step = static_cast<std::int64_t>(double(at - lastAt_) * kSlew);
      origin_ += std::clamp(earliest - origin_, -step, step);
    }
    lastAt_ = at;
  }
  const std::int64_t start = origin_ + at;
  frames_ += frames;
  return start;
}

}  // namespace ostrel
