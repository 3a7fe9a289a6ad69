// A simulated input device and the engines that capture from it.
#pragma once

#include <memory>

#include "platform/input_engine.hpp"

namespace ostrel::platform::sim {

class InputDevice {
 public:
  // No device: every engine reports an input format with sample rate 0.
  std::unique_ptr<InputEngine> makeEngine();
};

}  // namespace ostrel::platform::sim
