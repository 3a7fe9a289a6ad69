// EchoStage: the microphone's path through the echo canceller in a meeting,
// with the tapped app's audio as the far-end reference.
//
// The two streams meet on one clock: every reference chunk and every
// microphone buffer carries the time its first frame was captured, as the
// sound server reports it, and each stream's samples are laid back to back
// on that clock from there (Timeline), so the reports' jitter (a whole
// cycle's audio stamped alike) never moves one stream against the other:
// each move makes the canceller look for its echo afresh. The stage feeds the canceller one far-end frame
// per microphone frame, the far-end frame that was captured `lead` earlier
// than the microphone frame, and tells the canceller that delay. `lead` is
// how far the reference's newest capture time trails the microphone's when a
// microphone buffer is processed (plus one frame), measured as the streams
// run: so the reference always reaches the canceller before the echo it
// explains, whatever the two sources' buffer sizes. It rises at once when
// the reference falls further behind, and comes down only when the
// reference has stayed well closer for a while (a tap that restarted with a
// long buffer, say): a lead left longer than the echo's own delay would
// feed every reference after its echo and cancel nothing, while each change
// makes the canceller look for its echo afresh. The delay of the echo
// beyond the capture times (the speakers' own latency and the room) is the
// canceller's to find.
//
// The microphone is cancelled only while the app's audio is found in it
// (EchoPath): with a headset, or whenever no echo path is found, it passes
// as it came, while the canceller goes on adapting beside it, ready for the
// moment the echo appears.
//
// While no echo path is found and the app has been quiet for over a second
// (longer than any echo the canceller takes), the canceller rests: it is
// fed nothing, and the microphone passes as it came, as it does anyway
// without a path.
//
// The microphone is never held back for the reference: where no reference
// was captured for a moment (the app silent, its streams gone, the tap
// restarting) the canceller gets silence for it, and reference that arrives
// too late for its moment is dropped.
//
// Output: 16 kHz mono float32 buffers of whole 10 ms frames; the part of a
// frame still incomplete waits for the next buffer (under 10 ms), or for
// flush() at the end.
//
// Threads: reference() from the tap's capture thread (real-time: it copies
// what it was given into a ring allocated at creation, under one short
// lock); process() from the microphone's delivery thread, one call at a
// time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/pcm.hpp"
#include "capture/echo_path.hpp"
#include "capture/reference_store.hpp"
#include "capture/timeline.hpp"
#include "platform/echo_canceller.hpp"
#include "platform/resampling_stage.hpp"
#include "platform/speech.hpp"

namespace ostrel {

class EchoStage {
 public:
  static constexpr std::int64_t kFrameNs = 10'000'000;
  // The most the reference may trail the microphone and still be used.
  static constexpr std::int64_t kMaxLeadNs = 400'000'000;
  // The lead comes down to the most the reference trailed over this long
  // when that is at least kLowerMarginNs less than the lead.
  static constexpr std::int64_t kLowerAfterNs = 2'000'000'000;
  static constexpr std::int64_t kLowerMarginNs = 40'000'000;

  // Without `path`, the microphone is always cancelled.
  EchoStage(std::unique_ptr<platform::EchoCanceller> canceller, std::unique_ptr<EchoPath> path);
  EchoStage(const EchoStage&) = delete;
  EchoStage& operator=(const EchoStage&) = delete;

  // Real-time: `frames` interleaved frames of `channels` channels at `rate`,
  // the first captured at `captureTime` (ns). Averaged to mono and stored.
  void reference(const float* samples, std::size_t frames, std::uint32_t channels, double rate,
                 std::int64_t captureTime) {
    store_.write(samples, frames, channels, rate, captureTime);
  }

  // The microphone's buffer in, the cancelled audio out: every whole 10 ms
  // frame now complete, or nothing when none is. A buffer without a capture
  // time continues the previous one.
  BufferRef process(const PCMBuffer& mic);
  // After the microphone's last buffer: what the stage still holds (the
  // resampler's tail, a part frame), cancelled; nothing when it holds none.
  BufferRef flush();

  // Whether the canceller took (or, while no echo path was found yet, would
  // have taken) at least kEchoOnlyDb out of the microphone over the stage's
  // output samples [from, to) (16 kHz, counted from the first), with an
  // echo path found there or since: what was heard there was the app's
  // echo, not the user, whose voice it leaves within about 16 dB even when
  // the two talk at once. False for samples it no longer remembers (the
  // last kLedgerFrames frames). Safe from any thread.
  bool echoOnly(std::int64_t from, std::int64_t to) const;
  // The same for a span of the track this stage feeds, on that track's
  // timeline: time from the stage's first output sample, at whatever rate
  // the track counts it. False for a span that is not a number.
  bool echoOnly(const platform::MediaTimeRange& span) const;
  static constexpr double kEchoOnlyDb = -20.0;
  // The canceller's output energy over its input energy there, in dB;
  // nothing for silence in and for samples it no longer remembers.
  std::optional<double> removedDb(std::int64_t from, std::int64_t to) const;
  // Whether the microphone is cancelled now (an echo path is found). Safe
  // from any thread.
  bool cancelling() const { return cancelling_.load(std::memory_order_relaxed); }
  // The detector (microphone thread only; nothing without one).
  const EchoPath* path() const { return path_.get(); }
  static constexpr std::size_t kLedgerFrames = 6000;  // 60 s
  // The far end's quiet frames in a row after which the canceller rests
  // while no echo path is found: beyond the longest delay it is told
  // (platform::EchoCanceller::kMaxDelayMs) and its first filter's tail.
  static constexpr int kRestAfterFrames = 100;

  // The delay the canceller is told, in ms.
  int leadMs() const { return static_cast<int>(lead_ / 1'000'000); }
  // Far-end frames fed that held reference, and that were silence instead.
  std::uint64_t referenceFrames() const { return referenceFrames_; }
  std::uint64_t silentFrames() const { return silentFrames_; }

 private:
  bool takeReference();  // whether new reference arrived
  BufferRef cancel(std::size_t count);
  void appendReference(const PCMBuffer& samples);
  std::int64_t placeNear(const PCMBuffer& piece);
  void feedFar(std::int64_t until);
  void dropFedReference();  // reference older than what was fed
  void followLead();
  bool resting() const;
  void record(float in, float out, bool path);
  std::optional<double> removedDb(std::int64_t from, std::int64_t to, bool* path) const;

  // Filled by reference(), emptied by process().
  ReferenceStore store_;

  // Each output frame's energy before and after the canceller, by frame
  // number, under ledgerLock_: written by the microphone thread, read by
  // echoOnly().
  struct Energy {
    std::int64_t frame = -1;
    float in = 0, out = 0;
    bool path = false;  // an echo path was found: the output was cancelled
  };
  mutable std::mutex ledgerLock_;
  std::vector<Energy> ledger_;
  std::int64_t framesOut_ = 0;

  // Microphone thread only.
  std::unique_ptr<platform::EchoCanceller> canceller_;
  std::unique_ptr<EchoPath> path_;
  std::atomic<bool> cancelling_{false};
  // Each stream's way to 16 kHz mono, its capture times kept.
  platform::ResamplingStage micPath_;
  platform::ResamplingStage refPath_;
  // Each stream's capture times, their jitter taken out.
  Timeline micTimeline_;
  Timeline refTimeline_;
  std::vector<float> taken_;
  std::vector<float> far_;      // 16 kHz reference not yet fed
  std::int64_t farStart_ = 0;   // capture time of far_[0]
  std::int64_t fedEnd_ = 0;     // capture time just after the last frame fed
  std::vector<float> near_;     // 16 kHz microphone not yet a whole frame
  std::int64_t nearEnd_ = 0;    // capture time just after near_'s last sample
  std::int64_t lead_ = 0;
  std::int64_t windowStart_ = 0;  // capture time the current measuring window began
  std::int64_t windowMax_ = 0;    // the most the lead wanted within it
  bool measuring_ = false;
  bool started_ = false;
  int quietFar_ = 0;  // far-end frames in a row under kQuietFarEnergy
  std::uint64_t referenceFrames_ = 0;
  std::uint64_t silentFrames_ = 0;
};

}  // namespace ostrel
