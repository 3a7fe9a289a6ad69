// webrtc's headers stay in this file: they are C++ with macros of their own
// and need WEBRTC_POSIX, which the build passes from pkg-config.
#include "capture/echo_canceller.hpp"

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostrel {

namespace {

class WebrtcCanceller final : public EchoCanceller {
 public:
  WebrtcCanceller(webrtc::AudioProcessing* apm, const webrtc::ProcessingConfig& streams)
      : apm_(apm), streams_(streams) {}

  void far(const float* frame) override {
    const float* channels[1] = {frame};
    apm_->AnalyzeReverseStream(channels, kFrame, kRate, webrtc::AudioProcessing::kMono);
  }

  // The library now and then turns a few frames of ordinary audio into NaN:
  // such a frame goes on as it came in, and a run of them starts the
  // canceller afresh.
  void near(float* frame, int delayMs) override {
    float original[kFrame];
    std::memcpy(original, frame, sizeof original);
    apm_->set_stream_delay_ms(std::clamp(delayMs, 0, kMaxDelayMs));
    const float* in[1] = {frame};
    float* out[1] = {frame};
    apm_->ProcessStream(in, kFrame, kRate, webrtc::AudioProcessing::kMono, kRate,
                        webrtc::AudioProcessing::kMono, out);
    if (std::all_of(frame, frame + kFrame, [](float v) { return std::isfinite(v); })) {
      invalidRun_ = 0;
      return;
    }
    std::memcpy(frame, original, sizeof original);
    if (++invalidRun_ >= kInvalidRunLimit) {
      apm_->Initialize(streams_);
      invalidRun_ = 0;
    }
  }

 private:
  static constexpr int kInvalidRunLimit = 10;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::ProcessingConfig streams_;
  int invalidRun_ = 0;
};

// speexdsp's linear filter over `tailMs` of echo behind the far frame fed
// last, without its preprocessor: the residual is left to what follows.
//
// A filter whose weights no longer fit the room (the echo gone while the app
// still plays: headphones plugged in, the speakers muted) subtracts an echo
// that is not there, adding the app's voice to the microphone. The library
// notices only after half a second, then starts afresh with a warning on
// standard error. So from the kPassFrom-th frame in a row that the filter
// made louder than it came, frames pass as they came, and at the
// kAddingLimit-th the filter starts afresh, before the library would. Single
// louder frames are ordinary while the user talks over the app (a few
// hundred in bench_echo's grid, never three in a row but once): they stay.
class LinearFilter final : public EchoCanceller {
 public:
  static std::unique_ptr<LinearFilter> make(int tailMs) {
    SpeexEchoState* state = speex_echo_state_init(kFrame, tailMs * kRate / 1000);
    if (state == nullptr) return nullptr;
    int rate = kRate;
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    return std::unique_ptr<LinearFilter>(new LinearFilter(state));
  }
  ~LinearFilter() override { speex_echo_state_destroy(state_); }

  void far(const float* frame) override { toPcm(frame, far_); }
  void near(float* frame, int) override {
    spx_int16_t in[kFrame], out[kFrame];
    toPcm(frame, in);
    speex_echo_cancellation(state_, in, far_, out);
    const double inEnergy = weighted(in, lastIn_), outEnergy = weighted(out, lastOut_);
    adding_ = outEnergy > inEnergy + kAddedFloor ? adding_ + 1 : 0;
    if (adding_ < kPassFrom) {
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(out[i]) / 32768.0f;
    }
    if (adding_ >= kAddingLimit) {
      speex_echo_state_reset(state_);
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

  explicit LinearFilter(SpeexEchoState* state) : state_(state) {}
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
      const double v = s[i] - 0.9 * last;
      sum += v * v;
      last = s[i];
    }
    return sum;
  }

  SpeexEchoState* state_;
  spx_int16_t far_[kFrame] = {};
  double lastIn_ = 0, lastOut_ = 0;
  int adding_ = 0;
};

// One canceller after the other, both fed the same far end.
class Cascade final : public EchoCanceller {
 public:
  Cascade(std::unique_ptr<EchoCanceller> first, std::unique_ptr<EchoCanceller> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void far(const float* frame) override {
    first_->far(frame);
    second_->far(frame);
  }
  void near(float* frame, int delayMs) override {
    first_->near(frame, delayMs);
    second_->near(frame, delayMs);
  }

 private:
  std::unique_ptr<EchoCanceller> first_, second_;
};

std::unique_ptr<EchoCanceller> makeWebrtc(const EchoCanceller::Settings& settings) {
  constexpr int kRate = EchoCanceller::kRate;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.extendedFilter));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delayAgnostic));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return nullptr;
  const webrtc::ProcessingConfig streams{{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                          webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
  if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
  if (settings.mobile) {
    webrtc::EchoControlMobile* aecm = apm->echo_control_mobile();
    if (aecm->Enable(true) != 0) return nullptr;
    aecm->set_routing_mode(webrtc::EchoControlMobile::kLoudSpeakerphone);
    return std::make_unique<WebrtcCanceller>(apm.release(), streams);
  }
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  if (aec->Enable(true) != 0) return nullptr;
  aec->set_suppression_level(static_cast<webrtc::EchoCancellation::SuppressionLevel>(
      std::clamp(settings.suppression, 0, 2)));
  return std::make_unique<WebrtcCanceller>(apm.release(), streams);
}

}  // namespace

std::unique_ptr<EchoCanceller> EchoCanceller::make(const Settings& settings) {
  auto last = makeWebrtc(settings);
  if (!last || settings.linearTailMs <= 0) return last;
  auto first = LinearFilter::make(settings.linearTailMs);
  if (!first) return nullptr;
  return std::make_unique<Cascade>(std::move(first), std::move(last));
}

}  // namespace ostrel
