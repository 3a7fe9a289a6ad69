// The input engine role: the default audio input, delivered as PCM buffers to
// one tap. Created per microphone; control calls come from one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "audio/pcm.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

class InputEngine {
 public:
  // Runs on the engine's delivery thread, one call per buffer, never
  // concurrently with itself. It may allocate and may take short locks, but
  // never waits for the engine's own control calls.
  using TapBlock = std::function<void(BufferRef buffer)>;
  // Runs on the thread that notices the change (not the delivery thread).
  using ConfigurationHandler = std::function<void()>;
  using ObserverToken = std::uint64_t;

  virtual ~InputEngine() = default;

  // The input's current format. A sample rate of 0 or no channels means there
  // is no usable input.
  virtual AudioFormat inputFormat() = 0;
  // One tap at a time; buffers of about `bufferSize` frames in `format`.
  virtual void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
  // Removes the tap, if any. After it returns the block is not running and is
  // not called again.
  virtual void removeTap() = 0;
  virtual void prepare() = 0;
  virtual Failure start() = 0;
  // Stops capturing. Every sample captured before the stop goes to the
  // installed tap first (the last buffer may be shorter than the others), so
  // when stop() returns the tap block has seen the whole stream.
  virtual void stop() = 0;

  // Whether the system has muted the input this engine captures (a mute key,
  // a mixer's switch): it then delivers silence. False when unknown. From any
  // thread, cheap: it reads what the system has already told.
  virtual bool inputMuted() = 0;

  // Configuration changes: the input device or its format changed.
  virtual ObserverToken addConfigurationObserver(ConfigurationHandler handler) = 0;
  virtual void removeConfigurationObserver(ObserverToken token) = 0;
};

}  // namespace ostrel::platform
