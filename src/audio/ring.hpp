// Ring<T>: a fixed store between one writer and one reader in which new
// items always go in. When a write finds the store full, each new item
// pushes out the oldest one, and the ring counts every item that gave way
// before it was read.
//
// The storage is allocated once, at creation, and never grows. write(),
// read() and drop() never allocate, lock or call anything but the caller's
// own fill and take steps, so they may run on an audio thread.
//
// Threads: the ring has no lock of its own; its owner serialises every call,
// under the lock it already holds for the state that goes with the items (a
// stream's format, a capture time, a condition variable). LockedRing, below,
// is the same ring behind one short lock, for a writer and a reader on two
// threads that share nothing else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrel {

template <class T>
class Ring {
 public:
  // A ring of capacity 0 holds nothing: everything written gives way.
  explicit Ring(std::size_t capacity = 0)
      : items_(capacity ? new T[capacity]() : nullptr), capacity_(capacity) {}
  Ring(Ring&&) noexcept = default;
  Ring& operator=(Ring&&) noexcept = default;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Items written since creation, the ones that gave way or were cleared
  // included.
  std::uint64_t written() const { return written_; }
  // Items that gave way unread since creation (clear() does not count).
  std::uint64_t dropped() const { return dropped_; }
  // The number of the oldest item held, counted from creation: item k of
  // the ring is item oldest() + k of everything written.
  std::uint64_t oldest() const { return written_ - size_; }

  // Appends `count` items that `fill(T* to, std::size_t first, std::size_t n)`
  // puts in place: items [first, first + n) of this write go to `to`, in one
  // or two runs. Of a write longer than the store only its last capacity()
  // items are asked for; the others count as written and dropped.
  template <class Fill>
  void write(std::size_t count, Fill&& fill) {
    if (count == 0) return;
    written_ += count;
    const std::size_t keep = std::min(count, capacity_);
    const std::size_t skip = count - keep;
    const std::size_t overflow = size_ + keep > capacity_ ? size_ + keep - capacity_ : 0;
    dropped_ += skip + overflow;
    if (keep == 0) return;
    tail_ = (tail_ + overflow) % capacity_;
    size_ -= overflow;
    const std::size_t head = (tail_ + size_) % capacity_;
    const std::size_t run = std::min(keep, capacity_ - head);
    fill(items_.get() + head, skip, run);
    if (keep > run) fill(items_.get(), skip + run, keep - run);
    size_ += keep;
  }
  // Appends copies of `count` items.
  void write(const T* items, std::size_t count) {
    write(count, [items](T* to, std::size_t first, std::size_t n) { std::copy_n(items + first, n, to); });
  }

  // Hands the oldest min(count, size()) items, in order, to
  // `take(const T* from, std::size_t first, std::size_t n)` (items
  // [first, first + n) of this read, in one or two runs) and removes them.
  // Returns how many it handed out.
  template <class Take>
  std::size_t read(std::size_t count, Take&& take) {
    const std::size_t n = std::min(count, size_);
    if (n == 0) return 0;
    const std::size_t run = std::min(n, capacity_ - tail_);
    take(static_cast<const T*>(items_.get() + tail_), std::size_t{0}, run);
    if (n > run) take(static_cast<const T*>(items_.get()), run, n - run);
    tail_ = (tail_ + n) % capacity_;
    size_ -= n;
    return n;
  }
  // Writes exactly `count` items to `into`: the oldest held first, then
  // T{} for whatever was not held. Returns how many were held.
  std::size_t read(T* into, std::size_t count) {
    const std::size_t n =
        read(count, [into](const T* from, std::size_t first, std::size_t k) { std::copy_n(from, k, into + first); });
    std::fill(into + n, into + count, T{});
    return n;
  }

  // The oldest item held; the ring must not be empty.
  T& front() { return items_[tail_]; }
  // Gives up the `count` oldest items unread, counted as dropped. Returns
  // how many there were.
  std::size_t drop(std::size_t count) {
    const std::size_t n = std::min(count, size_);
    if (n == 0) return 0;
    tail_ = (tail_ + n) % capacity_;
    size_ -= n;
    dropped_ += n;
    return n;
  }
  // Empties the ring without counting anything as dropped: what it held
  // belongs to a stream that has ended.
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<T[]> items_;
  std::size_t capacity_ = 0;
  std::size_t tail_ = 0;  // slot of the oldest item
  std::size_t size_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
};

// A Ring behind one short lock, held for the whole of each call, so a read
// never sees half of a write. Nothing allocates or calls out under it.
template <class T>
class LockedRing {
 public:
  explicit LockedRing(std::size_t capacity) : ring_(capacity) {}
  LockedRing(const LockedRing&) = delete;
  LockedRing& operator=(const LockedRing&) = delete;

  void write(const T* items, std::size_t count) {
    std::lock_guard guard(lock_);
    ring_.write(items, count);
  }
  // As Ring::read(into, count): exactly `count` items, T{} after what was
  // held.
  std::size_t read(T* into, std::size_t count) {
    std::lock_guard guard(lock_);
    return ring_.read(into, count);
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return ring_.size();
  }
  std::uint64_t dropped() const {
    std::lock_guard guard(lock_);
    return ring_.dropped();
  }
  std::size_t capacity() const { return ring_.capacity(); }

 private:
  mutable std::mutex lock_;
  Ring<T> ring_;
};

}  // namespace ostrel
