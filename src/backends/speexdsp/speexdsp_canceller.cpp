/*
 * Takes the echo of the far signal out of microphone frames, working in 16-bit samples. far() only
 * stores its frame; near() filters the microphone frame against the stored one, compares the
 * energy before and after, and writes the chosen result back in place. Each far frame therefore
 * has to be fed before the near frame it belongs to. The two factories set up the library states
 * and hand them to the filter, which owns them from then on.
 */
#include "backends/speexdsp/speexdsp_canceller.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace ostrel::platform::speexdsp {

namespace {

constexpr std::size_t kFrame = EchoCanceller::kFrame;
constexpr int kRate = EchoCanceller::kRate;

struct DestroyState {
  void operator()(SpeexEchoState* state) const { speex_echo_state_destroy(state); }
};
using EchoState = std::unique_ptr<SpeexEchoState, DestroyState>;
struct DestroyPreprocess {
  void operator()(SpeexPreprocessState* state) const { speex_preprocess_state_destroy(state); }
};
using Preprocess = std::unique_ptr<SpeexPreprocessState, DestroyPreprocess>;

class LinearFilter final : public EchoCanceller {
 public:
  explicit LinearFilter(EchoState state, Preprocess residual = nullptr)
      : state_(std::move(state)), residual_(std::move(residual)) {}

  // A second call before near() replaces the first frame; before the first call the far end is
  // silence.
  void far(const float* frame) override { toPcm(frame, far_); }
  void near(float* frame, int) override {
    spx_int16_t in[kFrame], out[kFrame];
    toPcm(frame, in);
    speex_echo_cancellation(state_.get(), in, far_, out);
    // Both run on every frame, even while frames pass unfiltered, because each also moves its
    // `last` sample forward.
    const double inEnergy = weighted(in, lastIn_), outEnergy = weighted(out, lastOut_);
    // Counts louder frames in a row; a single frame within the margin sets it back to 0.
    adding_ = outEnergy > inEnergy + kAddedFloor ? adding_ + 1 : 0;
    spx_int16_t* result = adding_ < kPassFrom ? out : in;
    if (residual_) speex_preprocess_run(residual_.get(), result);
    // A frame that passes with no preprocessor is left alone, so the caller keeps its float
    // samples without a trip through 16 bits.
    if (result == out || residual_) {
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(result[i]) / 32768.0f;
    }
    if (adding_ >= kAddingLimit) {
      speex_echo_state_reset(state_.get());
      adding_ = 0;
      lastIn_ = lastOut_ = 0;
    }
  }

 private:
  static constexpr int kPassFrom = 3;       // a run's frames from this one on
  static constexpr int kAddingLimit = 10;  // 100 ms; the library waits 50 frames
  // The library's own margin: 2 * kFrame * 10000 over a frame of 16-bit
  // samples, about -47 dBFS.
  static constexpr double kAddedFloor = 2.0 * kFrame * 10000.0;

  // Non-finite samples count as silence.
  static void toPcm(const float* from, spx_int16_t* to) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      // Checked before the clamp, which would let NaN through to lround, whose result is then
      // unspecified.
      const float v = std::isfinite(from[i]) ? std::clamp(from[i], -1.0f, 1.0f) : 0.0f;
      to[i] = static_cast<spx_int16_t>(std::lround(v * 32767.0f));
    }
  }
  // A frame's energy with the high frequencies weighted up (the first
  // difference the library compares by): `last` is the previous frame's
  // final sample, and becomes this one's.
  static double weighted(const spx_int16_t* s, double& last) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      // A steady signal counts little and a fast one much: after a sample of 1000, another 1000
      // adds 100 squared (10,000), while -1000 adds 1900 squared (3,610,000).
      const double v = s[i] - 0.9 * last;
      sum += v * v;
      last = s[i];
    }
    return sum;
  }

  // Must stay declared before residual_, which holds a plain pointer to this state: members are
  // destroyed in reverse order, so the preprocessor goes first.
  EchoState state_;
  Preprocess residual_;  // after the filter, or none
  spx_int16_t far_[kFrame] = {};
  double lastIn_ = 0, lastOut_ = 0;
  int adding_ = 0;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeLinearFilter(int tailMs) {
  EchoCanceller::Settings settings;
  // The other settings, residualDb included, keep their defaults.
  settings.linearTailMs = tailMs;
  return makeLinearFilter(settings);
}

std::unique_ptr<EchoCanceller> makeLinearFilter(const EchoCanceller::Settings& settings) {
  if (settings.linearTailMs <= 0) return nullptr;
  // The tail is given in samples; multiplying before dividing keeps the whole-number division from
  // losing precision.
  EchoState state(speex_echo_state_init(kFrame, settings.linearTailMs * kRate / 1000));
  if (!state) return nullptr;
  // The library assumes 8000 Hz until told otherwise, and takes the value by pointer.
  int rate = kRate;
  if (speex_echo_ctl(state.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate) != 0) return nullptr;
  if (settings.residualDb == 0) return std::make_unique<LinearFilter>(std::move(state));
  Preprocess residual(speex_preprocess_state_init(kFrame, kRate));
  if (!residual) return nullptr;
  // The library takes levels as dB below the signal, negative.
  spx_int32_t suppress = -std::abs(settings.residualDb), active = -std::abs(settings.residualActiveDb),
              noise = -std::abs(settings.residualNoiseDb);
  // The preprocessor keeps this raw pointer. Moving `state` into the filter below does not move
  // the object, so the pointer stays valid.
  if (speex_preprocess_ctl(residual.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, state.get()) != 0 ||
      speex_preprocess_ctl(residual.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress) != 0 ||
      speex_preprocess_ctl(residual.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active) != 0 ||
      speex_preprocess_ctl(residual.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise) != 0)
    return nullptr;
  return std::make_unique<LinearFilter>(std::move(state), std::move(residual));
}

}  // namespace ostrel::platform::speexdsp
