// EchoCanceller: removes from the microphone's signal the echo of what the
// speakers played, given that far-end signal as a reference.
//
// Both signals are 16 kHz mono float in [-1, 1], handed over in frames of
// exactly 10 ms (kFrame samples). The caller feeds far-end frames in the order
// they were captured, each before the microphone frames holding its echo, and
// tells each microphone frame how many milliseconds its echo lags the most
// recent far-end frame fed (0 to 500).
//
// Not thread-safe: one thread feeds both sides (the microphone's delivery
// thread).
#pragma once

#include <cstddef>
#include <memory>

namespace ostrel::platform {

class EchoCanceller {
 public:
  static constexpr int kRate = 16000;
  static constexpr std::size_t kFrame = 160;  // 10 ms
  static constexpr int kMaxDelayMs = 500;

  // The libraries' knobs; the defaults are the measured choice
  // (bench/bench_echo.cpp).
  struct Settings {
    bool extendedFilter = true;  // a 128 ms filter instead of 48 ms
    bool delayAgnostic = true;   // the library estimates the delay itself
    int suppression = 1;         // 0 low, 1 moderate, 2 high
    bool mobile = false;         // the library's light mobile canceller instead
    int linearTailMs = 256;      // speexdsp's filter ahead of it; 0: none
    // speexdsp's preprocessor on that filter's output, suppressing the
    // residual the filter reports, in dB below it: while the app talks
    // alone, and while the user talks too. 0: no preprocessor.
    int residualDb = 0;
    int residualActiveDb = 0;
    int residualNoiseDb = 0;     // that preprocessor's noise floor; 0: none
    bool webrtcEcho = true;      // webrtc's canceller last; false: the filter alone
    // webrtc's other stages on the microphone (the library runs them around
    // its canceller): high-pass filter; noise suppression 0 low .. 3 very
    // high, -1 off; gain control 1 adaptive digital, 2 fixed digital, -1 off.
    bool highPass = false;
    int noiseSuppression = -1;
    int gainControl = -1;
    int mobileRouting = 4;       // the mobile canceller: 0 quiet earpiece .. 4 loud speakerphone
    bool mobileComfortNoise = true;
  };

  virtual ~EchoCanceller() = default;

  // One far-end frame of kFrame samples.
  virtual void far(const float* frame) = 0;
  // One microphone frame of kFrame samples, cancelled in place (left as it
  // came where a library cannot process it). `delayMs` is clamped to
  // 0..kMaxDelayMs.
  virtual void near(float* frame, int delayMs) = 0;
};

// The product's canceller, from the backends the factory picks: two
// acoustic echo cancellers the sound libraries ship for this job (the ones
// desktop sound servers use); this program adds no cancelling of its own.
// speexdsp's linear adaptive filter goes first (unless
// `settings.linearTailMs` is 0): it takes out most of the echo and leaves
// the user's voice whole, even while the two talk at once. webrtc's
// canceller then works on what it left: its own filter, and its suppressor
// for the residual. Alone, that suppressor takes most of the user's words
// spoken over the app, since it judges by how much echo the microphone
// holds; after the first filter there is little, so it keeps them, and
// still silences the faint residual while the app talks alone. The first
// filter covers echoes up to its tail behind the far frame fed last;
// webrtc's delay estimator and its long filter absorb what the delay it is
// told gets wrong beyond that.
//
// Without webrtc's canceller (`settings.webrtcEcho` false) the filter alone
// keeps more of the user's words spoken over the app, but nothing then
// covers an echo later than its tail or a filter that has to settle afresh:
// bench_echo measures the arrangements side by side.
//
// Nothing when a library refuses the configuration.
std::unique_ptr<EchoCanceller> makeEchoCanceller(const EchoCanceller::Settings& settings);
inline std::unique_ptr<EchoCanceller> makeEchoCanceller() { return makeEchoCanceller(EchoCanceller::Settings{}); }

// `first`, then `second` on what it left; both are fed every far frame.
std::unique_ptr<EchoCanceller> cascade(std::unique_ptr<EchoCanceller> first, std::unique_ptr<EchoCanceller> second);

}  // namespace ostrel::platform
