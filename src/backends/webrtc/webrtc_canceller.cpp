// webrtc's headers stay in this file: they are C++ with macros of their own
// and need WEBRTC_POSIX, which the build passes from pkg-config.
#include "backends/webrtc/webrtc_canceller.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ostrel::platform::webrtc {

namespace {

// The library's namespace, which this backend's shares its name with.
namespace lib = ::webrtc;
using Apm = lib::AudioProcessing;

constexpr int kRate = EchoCanceller::kRate;

// Whether a call's result lets processing go on: success, or a warning
// (the library went on, with a parameter brought into its range).
bool succeeded(int result) { return result == Apm::kNoError || result == Apm::kBadStreamParameterWarning; }

class WebrtcCanceller final : public EchoCanceller {
 public:
  WebrtcCanceller(std::unique_ptr<Apm> apm, const lib::ProcessingConfig& streams)
      : apm_(std::move(apm)), streams_(streams) {}

  void far(const float* frame) override {
    const float* channels[1] = {frame};
    if (!succeeded(apm_->AnalyzeReverseStream(channels, kFrame, kRate, Apm::kMono))) farFailed_ = true;
  }

  void near(float* frame, int delayMs) override {
    float original[kFrame];
    std::memcpy(original, frame, sizeof original);
    bool failed = std::exchange(farFailed_, false);
    if (!succeeded(apm_->set_stream_delay_ms(std::clamp(delayMs, 0, kMaxDelayMs)))) failed = true;
    const float* in[1] = {frame};
    float* out[1] = {frame};
    const int processed = apm_->ProcessStream(in, kFrame, kRate, Apm::kMono, kRate, Apm::kMono, out);
    if (!succeeded(processed) || !std::all_of(frame, frame + kFrame, [](float v) { return std::isfinite(v); })) {
      std::memcpy(frame, original, sizeof original);
      failed = true;
    }
    if (!failed) {
      failedRun_ = 0;
      return;
    }
    if (++failedRun_ >= kFailedRunLimit) {
      // Should starting afresh fail as well, the calls after it fail, and
      // the next run tries again.
      static_cast<void>(apm_->Initialize(streams_));
      failedRun_ = 0;
    }
  }

 private:
  static constexpr int kFailedRunLimit = 10;
  std::unique_ptr<Apm> apm_;
  lib::ProcessingConfig streams_;
  bool farFailed_ = false;  // since the last microphone frame
  int failedRun_ = 0;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeCanceller(const EchoCanceller::Settings& settings) {
  lib::Config config;
  config.Set<lib::ExtendedFilter>(new lib::ExtendedFilter(settings.extendedFilter));
  config.Set<lib::DelayAgnostic>(new lib::DelayAgnostic(settings.delayAgnostic));
  // Its newer gain control drives a microphone volume this program does not
  // hand it; the digital modes work on the samples alone.
  config.Set<lib::ExperimentalAgc>(new lib::ExperimentalAgc(false));
  std::unique_ptr<Apm> apm(Apm::Create(config));
  if (!apm) return nullptr;
  const lib::ProcessingConfig streams{{lib::StreamConfig(kRate, 1), lib::StreamConfig(kRate, 1),
                                       lib::StreamConfig(kRate, 1), lib::StreamConfig(kRate, 1)}};
  if (apm->Initialize(streams) != Apm::kNoError) return nullptr;
  if (settings.highPass && apm->high_pass_filter()->Enable(true) != Apm::kNoError) return nullptr;
  if (settings.noiseSuppression >= 0) {
    lib::NoiseSuppression* ns = apm->noise_suppression();
    const auto level = static_cast<lib::NoiseSuppression::Level>(std::clamp(settings.noiseSuppression, 0, 3));
    if (ns->set_level(level) != Apm::kNoError || ns->Enable(true) != Apm::kNoError) return nullptr;
  }
  if (settings.gainControl >= 0) {
    lib::GainControl* agc = apm->gain_control();
    const auto mode =
        settings.gainControl == 2 ? lib::GainControl::kFixedDigital : lib::GainControl::kAdaptiveDigital;
    if (agc->set_mode(mode) != Apm::kNoError || agc->Enable(true) != Apm::kNoError) return nullptr;
  }
  if (!settings.webrtcEcho) {
    // Only the stages above.
  } else if (settings.mobile) {
    lib::EchoControlMobile* aecm = apm->echo_control_mobile();
    if (aecm->Enable(true) != Apm::kNoError) return nullptr;
    const auto routing = static_cast<lib::EchoControlMobile::RoutingMode>(std::clamp(settings.mobileRouting, 0, 4));
    if (aecm->set_routing_mode(routing) != Apm::kNoError) return nullptr;
    if (aecm->enable_comfort_noise(settings.mobileComfortNoise) != Apm::kNoError) return nullptr;
  } else {
    lib::EchoCancellation* aec = apm->echo_cancellation();
    if (aec->Enable(true) != Apm::kNoError) return nullptr;
    const auto level = static_cast<lib::EchoCancellation::SuppressionLevel>(std::clamp(settings.suppression, 0, 2));
    if (aec->set_suppression_level(level) != Apm::kNoError) return nullptr;
  }
  return std::make_unique<WebrtcCanceller>(std::move(apm), streams);
}

}  // namespace ostrel::platform::webrtc
