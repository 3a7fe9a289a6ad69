// The library's headers stay in this file: they are C++ with macros of their
// own and need WEBRTC_POSIX, which the build passes from pkg-config.
#include "capture/echo_canceller.hpp"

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

}  // namespace

std::unique_ptr<EchoCanceller> EchoCanceller::make(const Settings& settings) {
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

}  // namespace ostrel
