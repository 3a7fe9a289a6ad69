#include "capture/reference_store.hpp"

#include <algorithm>
#include <cmath>

#include "audio/mixdown.hpp"

namespace ostrel {

namespace {

std::int64_t nanos(double frames, double rate) { return std::llround(frames * 1e9 / rate); }

}  // namespace

ReferenceStore::ReferenceStore() {
  pending_.reserve(kWrites);
  raw_.reserve(kSamples);
}

// Real-time: no allocation; under the lock only the given frames are mixed
// in, and at most the entries of the writes that give way are touched.
void ReferenceStore::write(const float* samples, std::size_t frames, std::uint32_t channels, double rate,
                           std::int64_t captureTime) {
  if (samples == nullptr || frames == 0 || channels == 0 || !(rate > 0)) return;
  const std::size_t keep = std::min(frames, kSamples);
  const std::int64_t span = nanos(double(frames), rate);

  std::lock_guard guard(lock_);
  if (writes_.size() == writes_.capacity()) {
    // Out of entries: the oldest write gives way whole.
    samples_.drop(writes_.front().frames);
    writes_.drop(1);
  }
  samples_.write(frames, [&](float* to, std::size_t first, std::size_t n) {
    mixdown(samples + first * channels, n, channels, to);
  });
  const Write entry{samples_.written() - keep, static_cast<std::uint32_t>(keep), rate,
                    captureTime != 0 ? captureTime + span : 0, span};
  writes_.write(&entry, 1);
  trimWrites();
}

// The writes whose samples gave way go too, whole or in part (a write cut
// at its front keeps its end time, so its samples keep theirs).
void ReferenceStore::trimWrites() {
  const std::uint64_t oldest = samples_.oldest();
  while (!writes_.empty()) {
    Write& w = writes_.front();
    if (w.first >= oldest) return;
    const std::uint64_t excess = oldest - w.first;
    if (excess >= w.frames) {
      writes_.drop(1);
      continue;
    }
    w.first += excess;
    w.frames -= static_cast<std::uint32_t>(excess);
    return;
  }
}

std::optional<ReferenceStore::Taken> ReferenceStore::take(std::vector<float>& into) {
  std::uint64_t base = 0;
  {
    std::lock_guard guard(lock_);
    pending_.clear();
    writes_.read(writes_.size(), [&](const Write* from, std::size_t, std::size_t n) {
      pending_.insert(pending_.end(), from, from + n);
    });
    base = samples_.oldest();
    raw_.resize(samples_.size());
    samples_.read(raw_.data(), raw_.size());
  }

  into.clear();
  for (const Write& w : pending_) {
    if (w.rate != rate_) {
      into.clear();
      rate_ = w.rate;
      timeline_.reset(w.rate);
    }
    // Samples that gave way since the last take still count on the timeline.
    if (w.first > next_) timeline_.place(0, static_cast<std::int64_t>(w.first - next_));
    next_ = w.first + w.frames;
    // What was kept of the write: its last frames, ending at its end.
    const std::int64_t span = nanos(double(w.frames), w.rate);
    const std::int64_t start = timeline_.place(w.end != 0 ? w.end - span : 0, w.frames);
    const std::int64_t gap = start - end_;
    if (!into.empty() && gap < -Timeline::kJumpNs) {
      into.clear();  // the timeline went back: the source started over
    } else if (!into.empty() && gap > 0) {
      // Nothing was captured in between: silence, so the samples before
      // keep their times.
      const auto missing = static_cast<std::size_t>(
          std::min<double>(std::round(double(gap) * w.rate / 1e9), double(kSamples)));
      into.insert(into.end(), missing, 0.0f);
    }
    // A timeline that moved back a little moves the samples before with it.
    const float* from = raw_.data() + (w.first - base);
    into.insert(into.end(), from, from + w.frames);
    end_ = start + span;
  }
  if (into.size() > kSamples) into.erase(into.begin(), into.end() - static_cast<std::ptrdiff_t>(kSamples));
  if (into.empty()) return std::nullopt;
  return Taken{rate_, end_};
}

std::uint64_t ReferenceStore::dropped() const {
  std::lock_guard guard(lock_);
  return samples_.dropped();
}

}  // namespace ostrel
