// EchoCanceller: removes from the microphone's signal the echo of what the
// speakers played, given that far-end signal as a reference. A thin owner of
// the sound library's acoustic echo canceller (the one desktop sound servers
// ship for the same job); this program adds no cancelling of its own.
//
// Both signals are 16 kHz mono float in [-1, 1], handed over in frames of
// exactly 10 ms (kFrame samples). The caller feeds far-end frames in the order
// they were captured, each before the microphone frames holding its echo, and
// tells each microphone frame how many milliseconds its echo lags the most
// recent far-end frame fed (0 to 500). The library's own delay estimator and
// its long filter absorb what that figure gets wrong by a few tens of ms.
//
// Not thread-safe: one thread feeds both sides (the microphone's delivery
// thread).
#pragma once

#include <cstddef>
#include <memory>

namespace ostrel {

class EchoCanceller {
 public:
  static constexpr int kRate = 16000;
  static constexpr std::size_t kFrame = 160;  // 10 ms
  static constexpr int kMaxDelayMs = 500;

  // The library's knobs; the defaults are the measured choice
  // (bench/bench_echo.cpp).
  struct Settings {
    bool extendedFilter = true;  // a 128 ms filter instead of 48 ms
    bool delayAgnostic = true;   // the library estimates the delay itself
    int suppression = 1;         // 0 low, 1 moderate, 2 high
    bool mobile = false;         // the library's light mobile canceller instead
  };

  // Nothing when the library refuses the configuration.
  static std::unique_ptr<EchoCanceller> make(const Settings& settings);
  static std::unique_ptr<EchoCanceller> make() { return make(Settings{}); }
  virtual ~EchoCanceller() = default;

  // One far-end frame of kFrame samples.
  virtual void far(const float* frame) = 0;
  // One microphone frame of kFrame samples, cancelled in place (left as it
  // came where the library's output is not a number). `delayMs` is clamped
  // to 0..kMaxDelayMs.
  virtual void near(float* frame, int delayMs) = 0;
};

}  // namespace ostrel
