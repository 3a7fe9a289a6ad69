/*
 * Hands one world's parts to a platform as shared pointers, so a test holding the world scripts
 * the same objects the platform's users call.
 */
#include "sim/sim_platform.hpp"

namespace ostrel::platform::sim {

std::shared_ptr<Platform> makePlatform(std::shared_ptr<World> world) {
  auto platform = std::make_shared<Platform>();
  platform->audio = world->catalogue;
  platform->taps = world->taps;
  platform->apps = world->apps;
  platform->makeInputEngine = [input = world->input] { return input->makeEngine(); };
  platform->speech = world->speech;
  platform->clock = world->clock;
  return platform;
}

}  // namespace ostrel::platform::sim
