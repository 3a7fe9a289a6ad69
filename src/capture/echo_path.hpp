// EchoPath: whether the app's audio reaches the microphone at all.
//
// With a headset there is no echo, and a canceller can only take something
// from the user: while both talk, its filters drift onto the user's voice
// and its suppressor then cuts what it takes for echo. So the microphone is
// cancelled only while an echo path is found, and passes as it came
// otherwise.
//
// The test is the normalised cross-correlation of the far end (the app's
// audio as fed to the canceller) and the microphone before cancellation, at
// 8 kHz with pre-emphasis, over lags of 0 to 500 ms, every 100 ms: its peak
// over the last 2 s was 0.000-0.076 in every simulated scene without an echo
// path and at least 0.121 in every one with one (50 to 300 ms late, 0 to -12
// dB, the user silent or talking over the app). A path is found when the
// peak over 2 s reaches kFound, or kFoundEarly while less than kSettledS of
// the app's speech has been heard (few samples correlate more by chance).
// Once found, the path is lost after kLoseS of the app's speech in which the
// peak over the last second (which forgets the old echo sooner) stayed
// under kFound or did not stand out by kProminence. Windows holding under
// kMinActiveS of the app's speech say nothing either way, so a silent app
// changes nothing; nor do those whose peak stays at kHold or more within
// 20 ms of the lag the path was last found at, without standing out: in a
// reverberant room 120 ms late (a voice, over a real sound server) the
// echo's peak was at least kHold in 98-99% of the windows and often did not
// stand out by kProminence, while without an echo path 3-4% of the windows
// reached kHold, at any lag.
//
// Both signals are placed by their capture times (ns), so the lead between
// them and gaps in either do not matter. The correlation is computed by
// Fourier transforms: about 0.2% of a core.
//
// Not thread-safe: the microphone's delivery thread feeds both sides.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/fourier.hpp"

namespace ostrel {

class EchoPath {
 public:
  static constexpr int kRate = 8000;
  static constexpr int kInFrame = 160;  // 10 ms at the canceller's 16 kHz
  static constexpr double kFound = 0.10;
  static constexpr double kFoundEarly = 0.15;
  static constexpr double kSettledS = 2.0;
  static constexpr double kLoseS = 1.0;
  static constexpr double kMinActiveS = 0.3;
  static constexpr double kProminence = 8.0;
  static constexpr double kHold = 0.2;

  // Nothing when no Fourier transform can be made.
  static std::unique_ptr<EchoPath> make();

  // One 10 ms far-end frame at 16 kHz, captured at `captureTime`.
  void far(const float* frame, std::int64_t captureTime);
  // One 10 ms microphone frame at 16 kHz before cancellation, captured at
  // `captureTime`. Decides anew every 100 ms of microphone.
  void near(const float* frame, std::int64_t captureTime);

  bool present() const { return present_; }
  // The last peak correlation over 2 s and over 1 s (0 before any), and
  // the lag of the 2 s peak in ms: for benchmarks.
  double correlation() const { return peak2_; }
  double recentCorrelation() const { return peak1_; }
  double lagMs() const { return lagMs_; }
  // The 2 s peak over the correlation's root mean square across all lags:
  // how far it stands out.
  double prominence() const { return prominence_; }
  double recentProminence() const { return prominence1_; }
  // The app's speech in the last 2 s window, in s.
  double activeSeconds() const { return active2_; }

 private:
  // One stream at 8 kHz, pre-emphasised, in a ring by sample number
  // (capture time at 8 kHz); never-written samples are silence.
  struct Stream {
    std::vector<float> ring;
    std::int64_t end = -1;  // sample number after the newest written
    float last = 0;         // the previous 8 kHz sample, for pre-emphasis
    void write(const float* frame16k, std::int64_t captureTime);
    float at(std::int64_t n) const;
  };
  // The correlations over one second of microphone, by lag.
  struct Second {
    std::int64_t end = -1;  // sample number after its last microphone sample
    std::vector<float> cross;      // by lag index m = kMaxLag - lag
    std::vector<double> farEnergy;  // the far end's energy under each lag
    double nearEnergy = 0;
    double activeS = 0;  // the app's speech in its far-end span
  };

  EchoPath(std::unique_ptr<platform::Fourier> fourier);
  void decide(std::int64_t end);
  void correlate(std::int64_t end, Second& into);
  double peak(const Second& a, const Second* b, int* lag, double* prominence = nullptr) const;
  double activeSeconds(std::int64_t from, std::int64_t to) const;

  std::unique_ptr<platform::Fourier> fourier_;
  Stream far_, near_;
  std::vector<float> a_, b_, out_;
  std::vector<std::complex<float>> spectrumA_, spectrumB_;
  std::vector<Second> seconds_;  // the last 10 windows' correlations, 100 ms apart
  std::size_t next_ = 0;
  std::int64_t lastDecision_ = -1;
  bool present_ = false;
  double heardS_ = 0;   // the app's speech in all windows so far
  double missedS_ = 0;  // the app's speech since the path was last confirmed
  int pathLag_ = 0;     // the lag it was last confirmed at, in samples
  double peak2_ = 0, peak1_ = 0, lagMs_ = 0, prominence_ = 0, prominence1_ = 0, active2_ = 0;
};

}  // namespace ostrel
