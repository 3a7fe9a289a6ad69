// A simulated world, and the platform made of it, for the length of one test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "sim/sim_platform.hpp"

namespace ostrel::test {

using SimObject = platform::sim::Catalogue::Object;
using SimApp = platform::sim::Apps::Application;

class SimWorldTest : public ::testing::Test {
 protected:
  platform::sim::Catalogue& catalogue() { return *world->catalogue; }
  platform::sim::Apps& apps() { return *world->apps; }

  std::shared_ptr<platform::sim::World> world = std::make_shared<platform::sim::World>();
  // Made again by a test that replaces one of the world's parts.
  std::shared_ptr<platform::Platform> simulated = platform::sim::makePlatform(world);
};

}  // namespace ostrel::test
