// Timeline: places the pieces of one unbroken stream of samples on the
// sound server's clock, from the capture times they were reported with.
//
// A server reports when a piece was captured by the time it handed it over
// less the latency it knows of, and that is only as exact as its own
// timing: one that hands out a whole cycle's audio at once may stamp every
// piece of it with the cycle's time, and the stamps then run ahead of the
// audio and fall back again by up to a cycle (a quantum of 1024 frames
// jittered them by 21 ms), while the samples themselves come back to back.
// Taken as they come, each stamp would move the stream against the other
// one by that much, over and over.
//
// So the samples keep their own count, and the stamps only say where the
// count starts: the earliest start any piece implies over the last
// kSettleNs of the stream (a stamp can be late by how long the audio waited
// for its cycle, never early by it). Over a stream's first kSettleNs the
// timeline takes the earliest at once; after that it moves towards it by
// at most kSlew of the stream's own time: enough to follow two devices'
// clocks apart, while a server's own word wandering by 40 ms over a few
// seconds (seen from PipeWire early in a stream, when the echo itself had
// not moved) moves it by under 10 ms. A stamp off by more than kJumpNs (the
// stream paused, or started over) starts the timeline afresh there, and so
// do stamps that all stay kStepNs or more later than it over kStepAfterNs of
// the stream (beyond any cycle's jitter, which some piece of each cycle is
// free of): a stretch the server captured nothing for, or a word it
// corrected. Over PulseAudio the microphone's stamps moved 60-80 ms on,
// once or twice in the stream's first second, and stayed there (the echo
// was where the new stamps put it); followed at kSlew, the stream slid
// against the other one by 1 ms a second for over a minute, and the
// canceller, chasing it, took only 13 dB out of the app's first sentence.
//
// Not thread-safe: one thread places a stream's pieces.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel {

class Timeline {
 public:
  static constexpr std::int64_t kSettleNs = 500'000'000;
  static constexpr std::int64_t kJumpNs = 80'000'000;
  static constexpr double kSlew = 0.001;
  static constexpr std::int64_t kStepNs = 50'000'000;
  static constexpr std::int64_t kStepAfterNs = 100'000'000;
  // Pieces whose stamps are remembered at most; older ones give way first.
  static constexpr std::size_t kMaxPieces = 1024;

  // A stream of `rate` samples a second.
  explicit Timeline(double rate);

  // A piece of `frames` samples whose first was reported captured at
  // `stamp` (ns; 0: it continues the piece before): when it begins on the
  // timeline. The first piece, and one after reset(), begins at its stamp.
  std::int64_t place(std::int64_t stamp, std::int64_t frames);
  // The next piece starts a timeline of its own, at `rate`.
  void reset(double rate);

 private:
  struct Seen {
    std::int64_t position;  // ns of the stream before the piece
    std::int64_t origin;    // its stamp less that position
  };

  // The stamps' origins over the last kSettleNs, as a queue whose origins
  // rise from front to back: one later than a newer one can never be the
  // earliest again.
  std::vector<Seen> seen_;
  std::size_t front_ = 0, count_ = 0;
  std::int64_t position() const;  // ns of the stream placed so far

  double rate_;
  std::int64_t frames_ = 0;    // samples placed so far
  std::int64_t origin_ = 0;    // the timeline: sample time = origin + position
  std::int64_t startedAt_ = 0;  // the position the timeline started at
  std::int64_t lastAt_ = 0;     // the position of the last stamped piece
  bool started_ = false;
  // Since when (a position) every stamp was kStepNs or more late, and the
  // earliest start they implied.
  bool late_ = false;
  std::int64_t lateSince_ = 0;
  std::int64_t lateOrigin_ = 0;
};

}  // namespace ostrel
