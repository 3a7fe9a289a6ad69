// The simulated platform: a scripted, deterministic world that tests drive
// completely. Each role has its own scriptable part; World holds them all.
#pragma once

#include <memory>

#include "platform/platform.hpp"
#include "platform/sim/apps.hpp"
#include "platform/sim/catalogue.hpp"
#include "platform/sim/input.hpp"
#include "platform/sim/sim_speech.hpp"
#include "platform/sim/taps.hpp"
#include "platform/sim/virtual_clock.hpp"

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

// The audio hardware of a world: catalogue queries go to its Catalogue, tap
// and device calls to its Taps.
class Audio final : public AudioHardware {
 public:
  explicit Audio(std::shared_ptr<World> world) : world_(std::move(world)) {}

  Status processObjectListSize(std::uint32_t& s) override { return world_->catalogue->processObjectListSize(s); }
  Status processObjectList(std::uint32_t& s, ObjectID* ids) override { return world_->catalogue->processObjectList(s, ids); }
  Status processPID(ObjectID o, std::int32_t& pid) override { return world_->catalogue->processPID(o, pid); }
  Status processBundleID(ObjectID o, std::optional<std::string>& b) override { return world_->catalogue->processBundleID(o, b); }
  Status processIsRunningInput(ObjectID o, std::uint32_t& v) override { return world_->catalogue->processIsRunningInput(o, v); }
  Status processIsRunningOutput(ObjectID o, std::uint32_t& v) override { return world_->catalogue->processIsRunningOutput(o, v); }

  Status createProcessTap(const TapDescription& d, ObjectID& t) override { return world_->taps->createProcessTap(d, t); }
  Status destroyProcessTap(ObjectID t) override { return world_->taps->destroyProcessTap(t); }
  Status tapFormat(ObjectID t, StreamDescription& f) override { return world_->taps->tapFormat(t, f); }
  Status createAggregateDevice(const AggregateDescription& d, ObjectID& o) override { return world_->taps->createAggregateDevice(d, o); }
  Status destroyAggregateDevice(ObjectID o) override { return world_->taps->destroyAggregateDevice(o); }
  Status createIOProc(ObjectID d, IOBlock b, IOProcID& p) override { return world_->taps->createIOProc(d, std::move(b), p); }
  Status destroyIOProc(ObjectID d, IOProcID p) override { return world_->taps->destroyIOProc(d, p); }
  Status startDevice(ObjectID d, IOProcID p) override { return world_->taps->startDevice(d, p); }
  Status stopDevice(ObjectID d, IOProcID p) override { return world_->taps->stopDevice(d, p); }
  Status setDeviceFaultListener(ObjectID d, DeviceFaultListener l) override {
    return world_->taps->setDeviceFaultListener(d, std::move(l));
  }

 private:
  std::shared_ptr<World> world_;
};

// A platform whose every role is served by `world`, on the world's virtual
// clock.
std::shared_ptr<Platform> makePlatform(std::shared_ptr<World> world);

}  // namespace ostrel::platform::sim
