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
// A canceller takes a few hundred ms to settle on an echo path, and again
// whenever the path moves (the room, the speakers' latency, the streams'
// stamps): the app's first words, and those after such a move, come through
// it less cancelled than the rest, and what the canceller beside the
// microphone took out of them says little of whether they were only echo.
// So a line that it did not take 20 dB out of, heard while the app talked
// with an echo path found, is judged again by a second canceller (from
// `settled`), fresh, over the audio kept of it (the microphone as it came,
// and the far end as it was fed): over the few seconds before and the line,
// to settle on the path as it is there, and once more over the line, to say
// what it takes out. The canceller takes about 7 ms of CPU a second of
// audio, so a line of 3 s costs about 75 ms, on the thread asking, and only
// such lines do.
//
// While no echo path is found and the app has been quiet for over a second
// (longer than any echo the canceller takes), the canceller rests: it is
// fed nothing, and the microphone passes as it came, as it does anyway
// without a path. With a path, after as long a quiet the microphone passes
// as it came too (the canceller still fed, ready for the app's next words):
// the user's turns reach the recogniser as they would without a canceller.
// Each change between the two is faded across one frame.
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
#include <functional>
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

  using CancellerMaker = std::function<std::unique_ptr<platform::EchoCanceller>()>;
  // Without `path`, the microphone is always cancelled; without `settled`,
  // lines are judged by what the canceller beside the microphone took out
  // of them alone.
  EchoStage(std::unique_ptr<platform::EchoCanceller> canceller, std::unique_ptr<EchoPath> path,
            CancellerMaker settled = {});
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
  // `settle`: a line the canceller beside the microphone did not take
  // kEchoOnlyDb out of is judged again by a settled canceller (above):
  // for final lines, not for each partial on the way.
  bool echoOnly(std::int64_t from, std::int64_t to, bool settle = true) const;
  // The same for a span of the track this stage feeds, on that track's
  // timeline: time from the stage's first output sample, at whatever rate
  // the track counts it. False for a span that is not a number.
  bool echoOnly(const platform::MediaTimeRange& span, bool settle = true) const;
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
  // The audio kept for judging lines again, the most of it a settling
  // pass takes before a line, and the silence fed between the two passes
  // (beyond the canceller's reach, so that the second pass's first frames
  // are not matched against the first pass's last far end).
  static constexpr std::int64_t kKeptFrames = 1500;       // 15 s
  static constexpr std::int64_t kSettleBeforeFrames = 300;  // 3 s
  static constexpr std::int64_t kSettleGapFrames = 60;
  // The longest echo the canceller takes, in frames.
  static constexpr std::int64_t kReachFrames = platform::EchoCanceller::kMaxDelayMs / 10;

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
  void write(float* out, const float* cancelled, bool take, bool fade);
  void keep(const float* near, std::int64_t frame);
  std::optional<double> settledRemovedDb(std::int64_t first, std::int64_t last) const;
  std::optional<double> removedDb(std::int64_t from, std::int64_t to, bool* path, bool* far) const;

  // Filled by reference(), emptied by process().
  ReferenceStore store_;

  // Each output frame's energy before and after the canceller, by frame
  // number, under ledgerLock_: written by the microphone thread, read by
  // echoOnly().
  struct Energy {
    std::int64_t frame = -1;
    float in = 0, out = 0;
    bool path = false;  // an echo path was found: the output was cancelled
    bool far = false;   // the app's audio was within the canceller's reach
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
  int quietNear_ = 0;      // microphone frames in a row under kQuietNearEnergy, up to a pause's
  bool writing_ = false;   // whether the last frame written was the cancelled one
  bool wasFound_ = false;  // whether an echo path was found at the last frame
  std::uint64_t referenceFrames_ = 0;
  std::uint64_t silentFrames_ = 0;

  // What settledRemovedDb() replays, under keptLock_: written by the
  // microphone thread, in rings allocated at creation. Far frame number n
  // (counted as fed) is at farKept_[n % kKeptFar]; microphone frame f (as
  // the ledger counts) at nearKept_[f % kKeptFrames], with the number of
  // far frames fed before it at farBefore_[f % kKeptFrames].
  static constexpr std::int64_t kKeptFar = kKeptFrames + 200;
  CancellerMaker settled_;
  mutable std::mutex keptLock_;
  std::vector<float> farKept_;
  std::vector<float> nearKept_;
  std::vector<std::int64_t> farBefore_;
  std::int64_t farCount_ = 0;   // far frames fed so far
  std::int64_t nearCount_ = 0;  // microphone frames kept so far
};

}  // namespace ostrel
