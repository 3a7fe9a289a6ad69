#include "capture/reference_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel {

namespace {

std::int64_t nanos(double frames, double rate) { return std::llround(frames * 1e9 / rate); }

}  // namespace

ReferenceStore::ReferenceStore()
    : samples_(new float[kSamples]()), writes_(new Write[kWrites]) {
  pending_.reserve(kWrites);
  raw_.reserve(kSamples);
}

// Real-time: no allocation; under the lock only the given frames are mixed
// in, and at most the entries of the writes that give way are touched.
void ReferenceStore::write(const float* samples, std::size_t frames, std::uint32_t channels, double rate,
                           std::int64_t captureTime) {
  if (samples == nullptr || frames == 0 || channels == 0 || !(rate > 0)) return;
  const std::size_t keep = std::min(frames, kSamples);
  const float* from = samples + (frames - keep) * channels;
  const std::int64_t span = nanos(double(frames), rate);
  const float scale = 1.0f / static_cast<float>(channels);

  std::lock_guard guard(lock_);
  dropped_ += frames - keep;
  if (writesIn_ - writesOut_ == kWrites) {
    const Write& oldest = writes_[writesOut_ % kWrites];
    dropped_ += oldest.frames;
    ++writesOut_;
  }
  Write entry{written_, static_cast<std::uint32_t>(keep), rate, captureTime != 0 ? captureTime + span : 0, span};
  writes_[writesIn_++ % kWrites] = entry;
  std::size_t at = written_ % kSamples;
  for (std::size_t i = 0; i < keep; ++i) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += from[i * channels + c];
    samples_[at] = sum * scale;
    if (++at == kSamples) at = 0;
  }
  written_ += keep;
  dropOldest();
}

// Keeps at most kSamples samples: the oldest writes give way, whole or in
// part (a write cut at its front keeps its end time, so its samples keep
// theirs).
void ReferenceStore::dropOldest() {
  while (writesOut_ < writesIn_) {
    Write& oldest = writes_[writesOut_ % kWrites];
    if (written_ - oldest.first <= kSamples) return;
    const std::uint64_t excess = written_ - kSamples - oldest.first;
    if (excess >= oldest.frames) {
      dropped_ += oldest.frames;
      ++writesOut_;
      continue;
    }
    dropped_ += excess;
    oldest.first += excess;
    oldest.frames -= static_cast<std::uint32_t>(excess);
    return;
  }
}

std::optional<ReferenceStore::Taken> ReferenceStore::take(std::vector<float>& into) {
  std::uint64_t base = 0;
  {
    std::lock_guard guard(lock_);
    pending_.clear();
    for (std::uint64_t w = writesOut_; w < writesIn_; ++w) pending_.push_back(writes_[w % kWrites]);
    writesOut_ = writesIn_;
    base = pending_.empty() ? written_ : pending_.front().first;
    const std::size_t count = written_ - base;
    const std::size_t at = base % kSamples;
    const std::size_t first = std::min(count, kSamples - at);
    raw_.resize(count);
    std::memcpy(raw_.data(), samples_.get() + at, first * sizeof(float));
    std::memcpy(raw_.data() + first, samples_.get(), (count - first) * sizeof(float));
  }

  into.clear();
  for (const Write& w : pending_) {
    if (w.rate != rate_) {
      into.clear();
      rate_ = w.rate;
    } else if (w.end != 0 && !into.empty()) {
      const std::int64_t gap = w.end - nanos(double(w.frames), w.rate) - end_;
      if (gap < -kToleranceNs) {
        into.clear();  // the timeline went back: the source started over
      } else if (gap > kToleranceNs) {
        // Nothing was captured in between: silence, so the samples before
        // keep their times.
        const auto missing = static_cast<std::size_t>(
            std::min<double>(std::round(double(gap) * w.rate / 1e9), double(kSamples)));
        into.insert(into.end(), missing, 0.0f);
      }
    }
    const float* from = raw_.data() + (w.first - base);
    into.insert(into.end(), from, from + w.frames);
    end_ = w.end != 0 ? w.end : end_ + w.span;
  }
  if (into.size() > kSamples) into.erase(into.begin(), into.end() - static_cast<std::ptrdiff_t>(kSamples));
  if (into.empty()) return std::nullopt;
  return Taken{rate_, end_};
}

std::uint64_t ReferenceStore::dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace ostrel
