#include "platform/speexdsp/speexdsp_canceller.hpp"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ostrel::platform::speexdsp {

namespace {

constexpr std::size_t kFrame = EchoCanceller::kFrame;
constexpr int kRate = EchoCanceller::kRate;

struct DestroyState {
  void operator()(SpeexEchoState* state) const { speex_echo_state_destroy(state); }
};
using EchoState = std::unique_ptr<SpeexEchoState, DestroyState>;

class LinearFilter final : public EchoCanceller {
 public:
  explicit LinearFilter(EchoState state) : state_(std::move(state)) {}

  void far(const float* frame) override { toPcm(frame, far_); }
  void near(float* frame, int) override {
    spx_int16_t in[kFrame], out[kFrame];
    toPcm(frame, in);
    speex_echo_cancellation(state_.get(), in, far_, out);
    const double inEnergy = weighted(in, lastIn_), outEnergy = weighted(out, lastOut_);
    adding_ = outEnergy > inEnergy + kAddedFloor ? adding_ + 1 : 0;
    if (adding_ < kPassFrom) {
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(out[i]) / 32768.0f;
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
      // A steady 1000 gives 1000 - 900 = 100 per sample, while 1000 after -1000 gives 1900.
      const double v = s[i] - 0.9 * last;
      sum += v * v;
      last = s[i];
    }
    return sum;
  }

  EchoState state_;
  spx_int16_t far_[kFrame] = {};
  double lastIn_ = 0, lastOut_ = 0;
  int adding_ = 0;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeLinearFilter(int tailMs) {
  if (tailMs <= 0) return nullptr;
  EchoState state(speex_echo_state_init(kFrame, tailMs * kRate / 1000));
  if (!state) return nullptr;
  int rate = kRate;
  if (speex_echo_ctl(state.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate) != 0) return nullptr;
  return std::make_unique<LinearFilter>(std::move(state));
}

}  // namespace ostrel::platform::speexdsp
