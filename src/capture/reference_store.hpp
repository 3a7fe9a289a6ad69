// ReferenceStore: the far-end reference between the tap's capture thread
// (the writer) and the echo stage on the microphone's delivery thread (the
// reader).
//
// A ring of mono samples and a ring of the writes that filled it (rate,
// capture time, length), both allocated at creation. A write mixes what it
// was given into the next slots and records one entry; it never moves what
// is already stored, so its cost follows its own length, not the store's
// fill. When the reader falls behind, the oldest samples (or, when the
// entries run out first, the oldest writes) give way and are counted.
//
// The reader takes everything written since its last take and lays it on
// one timeline (Timeline: the writes back to back, however their capture
// times jitter): a stretch nothing was captured for becomes silence, so the
// samples before it keep their times; a change of rate or a capture time
// that goes far back means the source started over, and what came before
// is dropped. That work is the reader's, outside the lock.
//
// Threads: write() from one capture thread (real-time: one short lock, no
// allocation); take() and dropped() from one other thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/ring.hpp"
#include "capture/timeline.hpp"

namespace ostrel {

class ReferenceStore {
 public:
  // Reference held between two takes: 1 s at up to 192 kHz.
  static constexpr std::size_t kSamples = 192000;
  // Writes held between two takes: over a second of the smallest pieces a
  // sound server hands out.
  static constexpr std::size_t kWrites = 2048;
  ReferenceStore();
  ReferenceStore(const ReferenceStore&) = delete;
  ReferenceStore& operator=(const ReferenceStore&) = delete;

  // Real-time: `frames` interleaved frames of `channels` channels at `rate`,
  // the first captured at `captureTime` (ns; 0 continues the previous
  // write). Only the last kSamples frames of a longer write are kept.
  void write(const float* samples, std::size_t frames, std::uint32_t channels, double rate,
             std::int64_t captureTime);

  struct Taken {
    double rate = 0;
    std::int64_t end = 0;  // capture time just after the last sample
  };
  // Everything written since the last take, on one timeline, into `into`
  // (replacing what it held, at most kSamples, the newest kept); nothing
  // when nothing was written.
  std::optional<Taken> take(std::vector<float>& into);

  // Samples that gave way before they were taken, since creation.
  std::uint64_t dropped() const;

 private:
  struct Write {
    std::uint64_t first = 0;  // index of its first sample, counted from creation
    std::uint32_t frames = 0;
    double rate = 0;
    // Capture time just after its last sample; 0: it continues the write
    // before. Samples cut from its front keep this, so the rest keep theirs.
    std::int64_t end = 0;
    std::int64_t span = 0;  // ns the whole write covered, kept or not
  };
  void trimWrites();  // under lock_

  mutable std::mutex lock_;
  Ring<float> samples_{kSamples};
  // Exactly the writes whose samples samples_ holds, oldest first.
  Ring<Write> writes_{kWrites};

  // Reader only.
  std::vector<Write> pending_;
  std::vector<float> raw_;
  double rate_ = 0;
  std::int64_t end_ = 0;
  Timeline timeline_{1.0};  // at the writes' rate from the first on
  std::uint64_t next_ = 0;  // index of the sample after the last taken
};

}  // namespace ostrel
