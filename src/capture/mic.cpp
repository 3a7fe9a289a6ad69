#include "capture/mic.hpp"

#include <algorithm>
#include <utility>

#include "audio/mixdown.hpp"
#include "capture/peak.hpp"
#include "platform/guard.hpp"

namespace ostrel {

std::shared_ptr<Mic> Mic::make(std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer,
                              bool voiceProcessing) {
  return std::make_shared<Mic>(Private{}, std::move(platform), std::move(onBuffer), voiceProcessing);
}

Mic::Mic(Private, std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer, bool voiceProcessing)
    : platform_(std::move(platform)),
      engine_(platform_->makeInputEngine()),
      onBuffer_(std::move(onBuffer)),
      voiceProcessing_(voiceProcessing) {}

platform::Failure Mic::start() {
  std::lock_guard lock(control_);
  return startLocked();
}

platform::Failure Mic::startLocked() {
  const AudioFormat input = engine_->inputFormat();
  if (!(input.sampleRate > 0) || input.channelCount == 0)
    return platform::Error{platform::kDomain, 1, kNoInputFormat};

  // Rebuilt on every start: the input's rate may have changed. The tap block
  // carries its own copy, so a restart never changes it under a delivery.
  const std::optional<AudioFormat> mono =
      AudioFormat::make(SampleType::float32, input.sampleRate, 1, false);

  engine_->installTap(kTapFrames, input, [weak = weak_from_this(), mono](BufferRef buffer) {
    auto self = weak.lock();
    if (!self) return;
    BufferRef out = downmix(*buffer, mono);
    if (!out) out = std::move(buffer);
    if (self->onMeasure_) {
      const BufferMeasure m = measure(*out, self->fullScale_);
      self->level_.store(m.peak, std::memory_order_relaxed);
      self->onMeasure_(m);
    } else {
      self->level_.store(peak(*out), std::memory_order_relaxed);
    }
    self->onBuffer_(std::move(out));
  });

  if (!observer_) {
    observer_ = engine_->addConfigurationObserver(platform::guard("mic", [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onConfigurationChange();
    }));
  }

  engine_->prepare();
  return engine_->start();
}

void Mic::onConfigurationChange() {
  std::lock_guard lock(control_);
  // A stop() that got in first has withdrawn the registration: stay stopped.
  if (!observer_) return;
  engine_->removeTap();
  // A failed restart leaves the microphone silent until the next change.
  (void)startLocked();
}

void Mic::stop() {
  std::optional<platform::InputEngine::ObserverToken> token;
  {
    std::lock_guard lock(control_);
    token = std::exchange(observer_, std::nullopt);
    // The engine first, with the tap still in place: what it captured up to
    // the stop, a last partly filled buffer included, still reaches onBuffer.
    engine_->stop();
    engine_->removeTap();
  }
  // Outside the lock: an engine may wait here for a handler in progress,
  // which itself waits for the lock and then finds the Mic stopped.
  if (token) engine_->removeConfigurationObserver(*token);
}

BufferRef downmix(const PCMBuffer& buffer, const std::optional<AudioFormat>& mono) {
  const std::uint32_t channels = buffer.format().channelCount;
  if (channels <= 1 || !mono) return nullptr;
  if (buffer.floatChannelData() == nullptr) return nullptr;
  const std::uint32_t frames = buffer.frameLength();
  BufferRef out = PCMBuffer::make(*mono, frames);
  if (!out || out->floatChannelData() == nullptr) return nullptr;
  out->setFrameLength(frames);
  out->setCaptureTime(buffer.captureTime());
  mixdown(buffer, out->floatChannelData()[0]);
  return out;
}

}  // namespace ostrel
