// Health: tells the parent at once when a running session's capture goes
// wrong in a way that leaves its transcript empty or one-sided: a muted or
// clipping microphone, an app that plays only silence or stopped playing,
// a recogniser that cannot keep up.
//
// Each track is in one state at a time, the first of its list that holds
// (mic: "muted", "clipping", "behind"; sys: "gone", "silent", "behind"), or
// "ok"; every change of it is written once as
//   {"ev":"health","state":…,"t":<seconds into that track's stream>,"track":…}
// Nothing is written while a track stays as it was, and a session starts
// "ok" on both tracks without saying so.
//
// The checks ride on what capture already measures: each buffer's peak (and,
// for the microphone, the count of samples at full scale, found in the same
// pass), the system's own mute of the input, whether the tapped processes
// still play, and the recognisers' queues. The capture threads only add to a
// few counters; check() decides, on the session's timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "capture/peak.hpp"
#include "event/event_sink.hpp"

namespace ostrel {

class Health {
 public:
  // --- Thresholds, all of them.
  // The microphone delivered only exact zeros this long: muted by hardware
  // or a privacy switch (the system's own mute counts at once).
  static constexpr std::chrono::seconds kZerosFor{3};
  // A sample at or beyond the largest 16-bit value is at full scale.
  static constexpr float kFullScale = 32767.0f / 32768.0f;
  // The microphone clips when more than this share of its samples over the
  // last kClipWindow of its stream were at full scale.
  static constexpr double kClipShare = 0.10;
  static constexpr std::chrono::seconds kClipWindow{2};
  // The clipping window moves on in steps of this much stream time.
  static constexpr std::chrono::milliseconds kClipStep{250};
  // The app's audio counts as silence while its peak stays below this.
  static constexpr double kSilenceDbfs = -70.0;
  // ... and is "silent" after this much stream time of nothing else.
  static constexpr std::chrono::seconds kSilentFor{60};
  // No tapped process has played for this long: the app's sound is "gone".
  static constexpr std::chrono::seconds kGoneFor{10};
  // A track is "behind" while more audio than this waits for its recogniser.
  static constexpr std::chrono::seconds kBehindBy{5};
  // How often check() runs.
  static constexpr std::chrono::milliseconds kInterval{250};

  // What the session reads for one check.
  struct Probe {
    bool micMuted = false;   // the system has muted the microphone's input
    bool sysPlaying = true;  // some tapped process plays now
    std::chrono::microseconds micBacklog{0};
    std::chrono::microseconds sysBacklog{0};
  };

  // `meeting`: whether there is a "sys" track to watch.
  Health(EventSinkRef events, bool meeting);

  // One captured buffer of the microphone / of the app; on that stream's
  // capture thread. Short: a few additions under a lock no one holds long.
  void micBuffer(const BufferMeasure& measure);
  void sysBuffer(const BufferMeasure& measure);

  // Decides each track's state from what the buffers said and `probe`, at
  // `now` on the session's clock, and writes the changes. One call at a
  // time.
  void check(const Probe& probe, std::chrono::nanoseconds now);

 private:
  using Duration = std::chrono::nanoseconds;

  // The microphone's full-scale samples over the last kClipWindow of its
  // stream, in steps of kClipStep: a buffer counts in the step it ends in.
  class ClipWindow {
   public:
    void add(Duration length, std::uint64_t samples, std::uint64_t fullScale);
    bool clipping() const;

   private:
    struct Step {
      std::uint64_t samples = 0;
      std::uint64_t fullScale = 0;
    };
    static constexpr std::size_t kSteps = kClipWindow / kClipStep;
    std::array<Step, kSteps> steps_{};  // the last complete steps, a ring
    std::size_t next_ = 0;
    std::size_t complete_ = 0;
    Step current_;
    Duration currentLength_{0};
  };

  struct Stream {
    Duration position{0};  // stream time so far
    Duration quiet{0};     // the current run of quiet buffers (zeros / silence)
    const char* state = "ok";
  };

  static Duration lengthOf(const BufferMeasure& measure);
  // Records `state` for `stream`; an event for `track` when it changed.
  static std::optional<Event> change(Stream& stream, const char* track, const char* state);

  const EventSinkRef events_;
  const bool meeting_;

  std::mutex mutex_;
  Stream mic_;
  Stream sys_;
  ClipWindow clip_;
  // Since when, on the session's clock, no tapped process has played.
  std::optional<Duration> quietSince_;
};

}  // namespace ostrel
