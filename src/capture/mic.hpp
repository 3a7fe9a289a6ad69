// Mic: captures the default audio input and hands it on as one-channel PCM
// buffers, with the peak of each as `level`.
//
// It owns an input engine of its own. A multi-channel input is mixed down to
// mono here, not by the platform. When the engine's configuration changes the
// Mic reinstalls its tap and restarts by itself; a restart that fails leaves
// the microphone silent without a word.
//
// start() and stop() come from the owner's task; the configuration handler
// runs on whichever thread notices the change; onBuffer runs on the engine's
// delivery thread; level() may be read from any thread. Hold a Mic in a
// std::shared_ptr (make()). Destruction does not stop it: the owner calls
// stop() on a Mic that started.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/pcm.hpp"
#include "capture/peak.hpp"
#include "platform/input_engine.hpp"
#include "platform/platform.hpp"
#include "platform/status.hpp"

namespace ostrel {

class Mic : public std::enable_shared_from_this<Mic> {
 public:
  // Called on the engine's delivery thread, once per engine buffer: the
  // engine's own buffer for a one-channel input, else a new mono buffer.
  using OnBuffer = std::function<void(BufferRef buffer)>;

  static constexpr std::uint32_t kTapFrames = 4096;
  static constexpr const char* kNoInputFormat = "No microphone input format";

  // Creates `platform`'s engine; touches no device.
  static std::shared_ptr<Mic> make(std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer,
                                   bool voiceProcessing = false);

  Mic(const Mic&) = delete;
  Mic& operator=(const Mic&) = delete;

  // Starts capturing. Fails with {kDomain, 1, kNoInputFormat} when there is
  // no usable input (nothing changed then), or with the engine's own error
  // when it does not start (tap and registration stay). Not to be called
  // while capturing.
  platform::Failure start();
  // Stops capturing; safe in any state and to repeat. Everything the engine
  // captured before the stop has reached onBuffer when it returns.
  void stop();

  // Told of every buffer just before onBuffer, on the delivery thread: its
  // peak and how many of its samples reach `fullScale`, measured in the one
  // pass that finds the level. Set before start().
  using OnMeasure = std::function<void(const BufferMeasure& measure)>;
  void observeMeasures(float fullScale, OnMeasure onMeasure) {
    fullScale_ = fullScale;
    onMeasure_ = std::move(onMeasure);
  }
  // Whether the system has muted the input this Mic captures.
  bool muted() const { return engine_->inputMuted(); }

  float level() const { return level_.load(std::memory_order_relaxed); }
  // Only reported: the Mic never asks the platform for voice processing.
  bool voiceProcessing() const { return voiceProcessing_; }

 private:
  struct Private {};

 public:
  Mic(Private, std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer, bool voiceProcessing);

 private:
  platform::Failure startLocked();
  void onConfigurationChange();

  // Keeps the backend the engine came from alive as long as the engine.
  std::shared_ptr<platform::Platform> platform_;
  std::unique_ptr<platform::InputEngine> engine_;
  OnBuffer onBuffer_;
  OnMeasure onMeasure_;
  float fullScale_ = 1.0f;
  std::atomic<float> level_{0.0f};
  const bool voiceProcessing_;
  // Present from the first start() until stop(): the registration for
  // configuration changes, which a restart keeps.
  std::optional<platform::InputEngine::ObserverToken> observer_;
  // Serialises start(), stop() and the configuration handler, so a change
  // noticed while the owner stops cannot start the engine again afterwards.
  // Never taken on the delivery thread.
  std::mutex control_;
};

// The Mic's mixdown: a new one-channel buffer in `mono`, with the input's
// capture time, made by mixdown() (each frame the single-precision sum of
// the input frame's channels, in order, times 1/c). Nothing when the input has one channel or none, has no float samples,
// or `mono` is absent.
BufferRef downmix(const PCMBuffer& buffer, const std::optional<AudioFormat>& mono);

}  // namespace ostrel
