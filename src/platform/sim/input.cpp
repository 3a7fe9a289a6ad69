/*
 * Supplies input engines for a machine without an input device: setup calls are accepted and do
 * nothing, and start() fails.
 */
#include "platform/sim/input.hpp"

namespace ostrel::platform::sim {

namespace {

class NoDeviceEngine final : public InputEngine {
 public:
  AudioFormat inputFormat() override { return AudioFormat{}; }
  void installTap(std::uint32_t, const AudioFormat&, TapBlock) override {}
  void removeTap() override {}
  void prepare() override {}
  Failure start() override { return Error{kDomain, 2, "No input device"}; }
  void stop() override {}
  // The handler is dropped and never called; the fixed token merely gives the caller something to
  // pass back.
  ObserverToken addConfigurationObserver(ConfigurationHandler) override { return 1; }
  void removeConfigurationObserver(ObserverToken) override {}
};

}  // namespace

std::unique_ptr<InputEngine> InputDevice::makeEngine() { return std::make_unique<NoDeviceEngine>(); }

}  // namespace ostrel::platform::sim
