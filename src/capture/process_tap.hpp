// ProcessTap: captures what a chosen set of processes plays, mixed down to one
// channel, and hands it on as PCM buffers about ten times a second.
//
// It owns the platform's process tap, the private aggregate device wrapping
// it and the IO procedure on that device, plus a sample ring and the drain
// timer.
// The IO procedure runs on the platform's audio thread and only copies into
// the ring, which it holds by itself (never the tap). Every 100 ms the drain
// step, on the tap's serial queue, turns the whole frames waiting in the ring
// into one buffer, sets `level` and calls `onBuffer`; the timer holds the tap
// weakly, so a tap being destroyed is never drained by it. stop() drains the
// ring once more after the device has stopped, so every sample the device
// captured reaches `onBuffer`.
//
// start() and stop() come from the owner's task (one at a time); level() may
// be read from any thread. Hold a ProcessTap in a std::shared_ptr (make()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/pcm.hpp"
#include "audio/ring.hpp"
#include "capture/peak.hpp"
#include "platform/tap_devices.hpp"
#include "platform/platform.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace ostrel {

class ProcessTap : public std::enable_shared_from_this<ProcessTap> {
 public:
  // Called on the tap's queue (the last time, from stop(), on the caller's
  // thread), one call at a time, with a buffer in format() holding every
  // whole frame that arrived since the previous call.
  using OnBuffer = std::function<void(BufferRef buffer)>;
  // Real-time, on the platform's audio thread as each IO cycle arrives:
  // `frames` interleaved frames of format(), the first captured at
  // `captureTime` (ns, 0 when unknown). It must only copy and return.
  using OnFrames = std::function<void(const float* samples, std::size_t frames,
                                      const AudioFormat& format, std::int64_t captureTime)>;
  // Called on a platform thread when, while the tap runs, the system refuses
  // to let it capture one of the tapped streams; with the refusal's status.
  // The rest of the tap goes on.
  using OnFault = std::function<void(std::int32_t code)>;

  // The step that failed and its status.
  struct StartFailure {
    std::string where;  // "tap", "tap-format", "aggregate", "ioproc" or "start"
    std::int32_t code = 0;
    bool operator==(const StartFailure&) const = default;
  };

  static constexpr std::chrono::milliseconds kDrainInterval{100};
  static constexpr const char* kName = "Ostrel Ear";

  // Touches no audio object; the tap's objects will be `platform`'s.
  static std::shared_ptr<ProcessTap> make(std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer,
                                          OnFault onFault = {});
  // Tears down whatever is still up.
  ~ProcessTap();

  ProcessTap(const ProcessTap&) = delete;
  ProcessTap& operator=(const ProcessTap&) = delete;

  // A second consumer of the captured audio, as it arrives rather than at
  // the drain: the echo canceller's reference. Set before start().
  void observeFrames(OnFrames onFrames) { onFrames_ = std::move(onFrames); }

  // Told of every buffer just before onBuffer, on the same thread, with the
  // peak found for `level`. Set before start().
  using OnMeasure = std::function<void(const BufferMeasure& measure)>;
  void observeMeasures(OnMeasure onMeasure) { onMeasure_ = std::move(onMeasure); }

  // Taps `processes` (passed on unchanged, even when empty). On failure
  // everything created so far is torn down again. Call at most once.
  std::optional<StartFailure> start(const std::vector<platform::ObjectID>& processes);
  // Tears everything down, in any state, any number of times. A drain step
  // already running finishes; then, with the device stopped, the frames still
  // in the ring go to onBuffer, and after stop() returns nothing more does.
  void stop();

  // The tap's stream format, once start got that far.
  const std::optional<AudioFormat>& format() const { return format_; }
  // The peak of the last buffer handed to onBuffer; 0 before the first.
  float level() const { return level_.load(std::memory_order_relaxed); }

  // The drain step the timer runs on the queue: at least one whole frame
  // waiting makes one buffer of all whole frames, a new level, and one
  // onBuffer call; otherwise nothing happens. Tests call it directly.
  void pump();

  platform::ObjectID tapID() const { return tapID_; }
  platform::ObjectID aggregateID() const { return aggregateID_; }
  std::optional<platform::IOProcID> procID() const { return procID_; }

 private:
  struct Private {};

 public:
  ProcessTap(Private, std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer, OnFault onFault);

 private:
  std::optional<StartFailure> fail(const char* where, std::int32_t code);
  void pumpLocked();

  platform::ObjectID tapID_ = 0;
  platform::ObjectID aggregateID_ = 0;
  std::optional<platform::IOProcID> procID_;
  platform::SerialQueue queue_;
  std::optional<AudioFormat> format_;
  // 20 s of 48 kHz mono; the IO procedure writes it, the drain reads it.
  static constexpr std::size_t kRingSamples = 960000;
  std::shared_ptr<LockedRing<float>> ring_ = std::make_shared<LockedRing<float>>(kRingSamples);
  OnBuffer onBuffer_;
  OnFrames onFrames_;
  OnMeasure onMeasure_;
  OnFault onFault_;
  // Between a successful start and stop: faults are passed on only then.
  std::atomic<bool> running_{false};
  std::shared_ptr<platform::RepeatingTimer> drain_;
  std::atomic<float> level_{0.0f};
  // Held by every drain step, so the last one, run by stop() on the owner's
  // thread, waits for a timer tick in progress and onBuffer stays serial.
  std::mutex pumping_;

  // The platform whose objects this tap creates; kept until they are gone.
  const std::shared_ptr<platform::Platform> platform_;
};

// A random (version 4) UUID in its lowercase text form.
std::string makeUUID();

}  // namespace ostrel
