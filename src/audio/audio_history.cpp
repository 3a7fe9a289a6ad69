#include "audio/audio_history.hpp"

#include <algorithm>

namespace ostrel {

AudioHistory::AudioHistory(int rate, std::int64_t longest, std::int64_t margin)
    : rate_(rate), margin_(margin), keep_(longest + 2 * margin + 2 * std::int64_t(rate)) {}

void AudioHistory::append(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  const std::int64_t excess = std::int64_t(samples_.size()) - keep_;
  if (excess >= rate_) {
    samples_.erase(samples_.begin(), samples_.begin() + excess);
    first_ += excess;
  }
}

std::shared_ptr<const std::vector<float>> AudioHistory::slice(std::int64_t from, std::int64_t to) const {
  from = std::max(from - margin_, first_);
  to = std::min(to + margin_, end());
  if (to <= from) return nullptr;
  return std::make_shared<const std::vector<float>>(samples_.begin() + (from - first_),
                                                    samples_.begin() + (to - first_));
}

}  // namespace ostrel
