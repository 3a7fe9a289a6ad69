// The platform the system's own code runs on: one object per role. The real
// Linux backends and the simulated one fill the same structure;
// backends/factory.cpp is the only place that picks a backend.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio_hardware.hpp"
#include "platform/clock.hpp"
#include "platform/input_engine.hpp"
#include "platform/running_applications.hpp"
#include "platform/speech.hpp"
#include "platform/tap_devices.hpp"

namespace ostrel::platform {

struct Platform {
  // The catalogue of processes that use audio.
  std::shared_ptr<AudioHardware> audio;
  // Process taps and the devices that carry them.
  std::shared_ptr<TapDevices> taps;
  std::shared_ptr<RunningApplications> apps;
  // A new input engine per microphone.
  std::function<std::unique_ptr<InputEngine>()> makeInputEngine;
  std::shared_ptr<Speech> speech;
  // Time and timers: steady time for real, a virtual clock in simulation.
  std::shared_ptr<Clock> clock;
};

// Nothing reaches the platform through a global: start-up makes one and
// hands it to the components that use it, so tests and the simulated
// binary hand theirs in the same way.
// The real backends this build has; the simulated platform, empty, for the
// roles it has none for.
std::shared_ptr<Platform> makeDefault();

}  // namespace ostrel::platform
