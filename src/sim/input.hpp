// A simulated input device and the engines that capture from it.
//
// Deterministic and fully scripted: the test sets the input format (a sample
// rate of 0 means no device), may make engine starts fail, delivers buffers on
// its own thread (standing in for the engines' delivery thread) and fires
// configuration changes when it likes. Registrations for configuration
// changes live in the device, like a notification centre's, so they outlive
// the engine that made them until they are removed. Every engine call is
// counted. All members are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/input_engine.hpp"

namespace ostrel::platform::sim {

class InputDevice {
 public:
  struct TapRecord {
    std::uint32_t bufferSize = 0;
    AudioFormat format;
  };
  struct Records {
    std::vector<TapRecord> installedTaps;  // every installTap, in order
    std::size_t overlappingTaps = 0;       // installTap while a tap was installed
    std::size_t removeTapCalls = 0;
    std::size_t prepareCalls = 0;
    std::size_t startCalls = 0;
    std::size_t stopCalls = 0;
    std::size_t observersAdded = 0;
    std::size_t observersRemoved = 0;
  };

  InputDevice();
  std::unique_ptr<InputEngine> makeEngine();

  // --- Scripting.
  // The format every engine reports from now on; the default has sample rate 0.
  void setFormat(const AudioFormat& format);
  // Whether the system has muted the input, as every engine reports it
  // (not muted by default). Only reported: deliveries stay as the test makes
  // them.
  void setMuted(bool muted);
  // Every later engine start fails with `error`; nothing: starts succeed.
  void failStart(std::optional<Error> error);

  // --- Delivery and changes.
  // Hands `buffer` to the tap of every running engine, synchronously on the
  // caller's thread. Returns how many taps it reached.
  std::size_t deliver(const BufferRef& buffer);
  // Captures `buffer` into every running engine without delivering it yet:
  // audio an engine still holds (a partly filled buffer), which reaches the
  // tap at the engine's stop, as with a real engine. Returns how many
  // engines took it.
  std::size_t capture(const BufferRef& buffer);
  // A configuration change: the format changes first (when given), every
  // engine stops as a real one does, then each registered handler runs on
  // the caller's thread.
  void changeConfiguration(std::optional<AudioFormat> format = std::nullopt);
  // The same, but the handlers registered now run only when the returned
  // function is called: a notification already on its way.
  std::function<void()> configurationChangeInFlight(std::optional<AudioFormat> format = std::nullopt);

  // --- Records.
  Records records() const;
  std::size_t activeObservers() const;
  bool tapInstalled() const;  // on any live engine
  bool running() const;       // any live engine

  struct Shared;
  struct EngineState;

 private:
  bool anyEngine(const std::function<bool(const EngineState&)>& test) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::platform::sim
