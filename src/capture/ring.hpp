// Ring: a fixed store of float samples between the process tap's audio
// callback (the writer) and its drain timer (the reader).
//
// The storage is allocated once, at creation, and never grows. When a write
// finds the store full, every new sample pushes out the oldest one: new audio
// always goes in. Every operation holds one short lock for its whole call, so
// a read never sees half of a write; nothing allocates or calls out under it.
// Writer and reader may be on different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrel {

class Ring {
 public:
  static constexpr std::int64_t kCapacity = 960000;  // 20 s of 48 kHz mono

  Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Real-time safe: stores all `count` samples, overwriting the oldest ones
  // when full. A count of 0 or less stores nothing.
  void write(const float* samples, std::int64_t count);
  // Real-time safe: writes exactly `count` floats to `into`, the oldest stored
  // samples first, then zeros for whatever was not stored.
  void read(float* into, std::int64_t count);
  // The number of stored samples, 0 to kCapacity.
  std::int64_t count() const;

 private:
  std::unique_ptr<float[]> buf_;
  std::int64_t head_ = 0;   // slot the next written sample goes to
  std::int64_t tail_ = 0;   // slot of the oldest stored sample
  std::int64_t count_ = 0;  // head_ == (tail_ + count_) % kCapacity
  mutable std::mutex lock_;
};

}  // namespace ostrel
