#include "audio/audio_history.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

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

namespace {

// The first and one past the last sample of the speech in `samples`: of
// the windows of `window` samples whose mean energy stands within kSpeechDb
// of the loudest such window, the first's first sample that does and the
// last's last (0 and n where the first and last windows are loud);
// nothing for silence.
std::optional<std::pair<std::int64_t, std::int64_t>> speechIn(std::span<const float> samples,
                                                              std::int64_t window) {
  constexpr double kFloor = 1e-7;  // -70 dBFS
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n < window) return std::nullopt;
  std::vector<double> sums(static_cast<std::size_t>(n + 1), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = samples[static_cast<std::size_t>(i)];
    sums[static_cast<std::size_t>(i + 1)] = sums[static_cast<std::size_t>(i)] + x * x;
  }
  auto energy = [&](std::int64_t i) {
    return (sums[static_cast<std::size_t>(i + window)] - sums[static_cast<std::size_t>(i)]) / double(window);
  };
  double peak = 0;
  for (std::int64_t i = 0; i + window <= n; ++i) peak = std::max(peak, energy(i));
  if (!(peak > kFloor)) return std::nullopt;
  const double threshold = std::max(peak * std::pow(10.0, -AudioHistory::kSpeechDb / 10), kFloor);
  std::int64_t first = 0, last = n - window;
  while (energy(first) <= threshold) ++first;
  while (energy(last) <= threshold) --last;
  // To the sample: the first (last) loud sample of the first (last) loud
  // window, so that a sudden start is placed on itself, not a window early.
  auto loud = [&](std::int64_t i) {
    const double x = samples[static_cast<std::size_t>(i)];
    return x * x > threshold;
  };
  // Loud from the first window (or to the last) is speech or noise running
  // on past that end: the end stays at 0 (or n).
  std::int64_t start = first, stop = last + window;
  if (first > 0) {
    while (start < first + window - 1 && !loud(start)) ++start;
  }
  if (stop < n) {
    while (stop > last + 1 && !loud(stop - 1)) --stop;
  }
  return std::pair{start, stop};
}

}  // namespace

std::shared_ptr<const std::vector<float>> AudioHistory::slice(std::int64_t from, std::int64_t to) const {
  from = std::max(from - margin_, first_);
  to = std::min(to + margin_, end());
  if (to <= from) return nullptr;
  const std::int64_t window = std::max<std::int64_t>(1, rate_ / 200);  // 5 ms
  const std::span<const float> span(samples_.data() + (from - first_), static_cast<std::size_t>(to - from));
  if (const auto speech = speechIn(span, window)) {
    const std::int64_t start = from + speech->first, stop = from + speech->second;
    if (start > from) from = std::max(start - margin_, first_);
    if (stop < to) to = std::min(stop + margin_, end());
  }
  return std::make_shared<const std::vector<float>>(samples_.begin() + (from - first_),
                                                    samples_.begin() + (to - first_));
}

}  // namespace ostrel
