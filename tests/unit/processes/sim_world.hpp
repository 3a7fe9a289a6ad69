// A simulated world installed as the platform for the length of one test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"

namespace ostrel::test {

using SimObject = platform::sim::Catalogue::Object;
using SimApp = platform::sim::Apps::Application;

class SimWorldTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::install(platform::sim::makePlatform(world)); }
  void TearDown() override { platform::install(nullptr); }

  platform::sim::Catalogue& catalogue() { return *world->catalogue; }
  platform::sim::Apps& apps() { return *world->apps; }

  std::shared_ptr<platform::sim::World> world = std::make_shared<platform::sim::World>();
};

}  // namespace ostrel::test
