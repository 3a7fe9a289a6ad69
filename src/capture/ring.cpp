#include "capture/ring.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel {

Ring::Ring() : buf_(new float[kCapacity]()) {}

void Ring::write(const float* samples, std::int64_t count) {
  if (count <= 0) return;
  std::lock_guard guard(lock_);
  // Of a write longer than the store only its last kCapacity samples survive;
  // the skipped ones still move the write position as if written.
  std::int64_t skip = count > kCapacity ? count - kCapacity : 0;
  head_ = (head_ + skip) % kCapacity;
  const float* from = samples + skip;
  std::int64_t left = count - skip;
  while (left > 0) {
    const std::int64_t run = std::min(left, kCapacity - head_);
    std::memcpy(buf_.get() + head_, from, static_cast<std::size_t>(run) * sizeof(float));
    head_ = (head_ + run) % kCapacity;
    from += run;
    left -= run;
  }
  if (count_ + count >= kCapacity) {
    // Full: the oldest sample is the one the next write will overwrite.
    count_ = kCapacity;
    tail_ = head_;
  } else {
    count_ += count;
  }
}

void Ring::read(float* into, std::int64_t count) {
  if (count <= 0) return;
  std::lock_guard guard(lock_);
  const std::int64_t n = std::min(count_, count);
  std::int64_t done = 0;
  while (done < n) {
    const std::int64_t run = std::min(n - done, kCapacity - tail_);
    std::memcpy(into + done, buf_.get() + tail_, static_cast<std::size_t>(run) * sizeof(float));
    tail_ = (tail_ + run) % kCapacity;
    done += run;
  }
  count_ -= n;
  std::fill(into + n, into + count, 0.0f);
}

std::int64_t Ring::count() const {
  std::lock_guard guard(lock_);
  return count_;
}

}  // namespace ostrel
