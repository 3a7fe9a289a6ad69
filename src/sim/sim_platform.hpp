// The simulated platform: a scripted, deterministic world that tests drive
// completely. Each role has its own scriptable part; World holds them all.
#pragma once

#include <memory>

#include "platform/platform.hpp"
#include "sim/apps.hpp"
#include "sim/catalogue.hpp"
#include "sim/input.hpp"
#include "sim/sim_speech.hpp"
#include "sim/taps.hpp"
#include "sim/virtual_clock.hpp"

namespace ostrel::platform::sim {

struct World {
  std::shared_ptr<Catalogue> catalogue = std::make_shared<Catalogue>();
  std::shared_ptr<Taps> taps = std::make_shared<Taps>();
  std::shared_ptr<Apps> apps = std::make_shared<Apps>();
  std::shared_ptr<InputDevice> input = std::make_shared<InputDevice>();
  std::shared_ptr<SpeechEngine> speech = std::make_shared<SpeechEngine>();
  // Time stands still until the test advances it.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

// A platform whose every role is served by `world`, on the world's virtual
// clock.
std::shared_ptr<Platform> makePlatform(std::shared_ptr<World> world);

}  // namespace ostrel::platform::sim
