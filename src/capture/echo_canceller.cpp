// webrtc's headers stay in this file: they are C++ with macros of their own
// and need WEBRTC_POSIX, which the build passes from pkg-config.
#include "capture/echo_canceller.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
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
// last; with a residual level in the settings its preprocessor follows it,
// otherwise the residual is left to what follows.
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
  static std::unique_ptr<LinearFilter> make(const Settings& settings) {
    SpeexEchoState* state = speex_echo_state_init(kFrame, settings.linearTailMs * kRate / 1000);
    if (state == nullptr) return nullptr;
    int rate = kRate;
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    auto filter = std::unique_ptr<LinearFilter>(new LinearFilter(state));
    if (settings.residualDb == 0) return filter;
    filter->residual_ = speex_preprocess_state_init(kFrame, kRate);
    if (filter->residual_ == nullptr) return nullptr;
    spx_int32_t suppress = -std::abs(settings.residualDb), active = -std::abs(settings.residualActiveDb),
                noise = -std::abs(settings.residualNoiseDb);
    speex_preprocess_ctl(filter->residual_, SPEEX_PREPROCESS_SET_ECHO_STATE, state);
    speex_preprocess_ctl(filter->residual_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
    speex_preprocess_ctl(filter->residual_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
    speex_preprocess_ctl(filter->residual_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
    return filter;
  }
  ~LinearFilter() override {
    if (residual_ != nullptr) speex_preprocess_state_destroy(residual_);
    speex_echo_state_destroy(state_);
  }

  void far(const float* frame) override { toPcm(frame, far_); }
  void near(float* frame, int) override {
    spx_int16_t in[kFrame], out[kFrame];
    toPcm(frame, in);
    speex_echo_cancellation(state_, in, far_, out);
    const double inEnergy = weighted(in, lastIn_), outEnergy = weighted(out, lastOut_);
    adding_ = outEnergy > inEnergy + kAddedFloor ? adding_ + 1 : 0;
    spx_int16_t* result = adding_ < kPassFrom ? out : in;
    if (residual_ != nullptr) speex_preprocess_run(residual_, result);
    if (result == out || residual_ != nullptr) {
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(result[i]) / 32768.0f;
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
  SpeexPreprocessState* residual_ = nullptr;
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
  // Its newer gain control drives a microphone volume this program does not
  // hand it; the digital modes work on the samples alone.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return nullptr;
  const webrtc::ProcessingConfig streams{{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                          webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
  if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
  if (settings.highPass && apm->high_pass_filter()->Enable(true) != 0) return nullptr;
  if (settings.noiseSuppression >= 0) {
    webrtc::NoiseSuppression* ns = apm->noise_suppression();
    if (ns->set_level(static_cast<webrtc::NoiseSuppression::Level>(std::clamp(settings.noiseSuppression, 0, 3))) != 0 ||
        ns->Enable(true) != 0)
      return nullptr;
  }
  if (settings.gainControl >= 0) {
    webrtc::GainControl* agc = apm->gain_control();
    const auto mode = settings.gainControl == 2 ? webrtc::GainControl::kFixedDigital
                                                : webrtc::GainControl::kAdaptiveDigital;
    if (agc->set_mode(mode) != 0 || agc->Enable(true) != 0) return nullptr;
  }
  if (!settings.webrtcEcho) return std::make_unique<WebrtcCanceller>(apm.release(), streams);
  if (settings.mobile) {
    webrtc::EchoControlMobile* aecm = apm->echo_control_mobile();
    if (aecm->Enable(true) != 0) return nullptr;
    aecm->set_routing_mode(
        static_cast<webrtc::EchoControlMobile::RoutingMode>(std::clamp(settings.mobileRouting, 0, 4)));
    aecm->enable_comfort_noise(settings.mobileComfortNoise);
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
  std::unique_ptr<EchoCanceller> last;
  if (settings.webrtcEcho || settings.highPass || settings.noiseSuppression >= 0 || settings.gainControl >= 0) {
    last = makeWebrtc(settings);
    if (!last) return nullptr;
  }
  if (settings.linearTailMs <= 0) return last;
  std::unique_ptr<EchoCanceller> first = LinearFilter::make(settings);
  if (!first || !last) return first;
  return std::make_unique<Cascade>(std::move(first), std::move(last));
}

}  // namespace ostrel
