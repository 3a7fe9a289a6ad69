// A simulated world for session tests, installed for the rig's lifetime: the
// virtual clock, the speech model installed for every locale, a one-channel
// 48 kHz microphone,
// a meeting app (pid 501) with a helper process in the catalogue, the events
// captured, and a dispatcher whose exit is recorded instead of taken.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/pcm.hpp"
#include "control/ear.hpp"
#include "platform/platform.hpp"
#include "sim/sim_platform.hpp"
#include "support/event_capture.hpp"

namespace ostrel::test {

using Json = nlohmann::json;
using platform::sim::World;

inline constexpr std::int32_t kAppPid = 501;
inline constexpr platform::ObjectID kAppObject = 11;
inline constexpr platform::ObjectID kHelperObject = 12;

inline AudioFormat mono48k() { return AudioFormat{48000, 1, SampleType::float32, false}; }

// A one-channel buffer holding `samples`.
inline BufferRef monoBuffer(const std::vector<float>& samples) {
  auto buffer = PCMBuffer::make(mono48k(), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return buffer;
}

inline Command command(const std::string& line) { return Command::parse(line).value(); }

class Rig {
 public:
  Rig() {
    world->speech->setAssets({.status = platform::AssetStatus::installed});
    world->input->setFormat(mono48k());
    world->catalogue->set({
        {.id = kAppObject, .pid = kAppPid, .bundle = "com.example.meet", .output = 1},
        {.id = kHelperObject, .pid = 502, .bundle = "com.example.meet.helper", .output = 1},
    });
    world->apps->launch({.pid = kAppPid, .bundle = "com.example.meet", .name = "Meet"});

    Ear::Options options;
    options.platform = simulated = platform::sim::makePlatform(world);
    options.watchInterval = std::chrono::hours(1);
    options.events = wire.sink();
    options.exit = [this] {
      std::lock_guard lock(mutex_);
      exits_.push_back(wire.lines());
      changed_.notify_all();
    };
    ear = std::make_shared<Ear>(std::move(options));
  }

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void send(const std::string& line) { ear->post(command(line)); }

  // The world's clock: it stands still until the test advances it.
  platform::sim::VirtualClock& clock() { return *world->clock; }

  // Waits for `started` and then for the meter, which is armed just after
  // it: one timer beside the drain timer of each running tap.
  bool awaitMetering() {
    return wire.waitForEvents("started") && clock().waitForPending(1 + world->taps->startedProcs());
  }

  // The lines written before each call of the exit hook, once it was called.
  std::optional<std::vector<std::string>> waitForExit() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !exits_.empty(); })) return std::nullopt;
    return exits_.front();
  }
  std::size_t exits() const {
    std::lock_guard lock(mutex_);
    return exits_.size();
  }

  // Events other than `level` (which come at their own pace), in order.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (auto& e : wire.events())
      if (e["ev"] != "level") out.push_back(e);
    return out;
  }
  // The names of the events other than `level` and `assets`.
  std::vector<std::string> names() const { return names(wire.lines()); }
  static std::vector<std::string> names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      const std::string ev = Json::parse(l)["ev"];
      if (ev != "level" && ev != "assets") out.push_back(ev);
    }
    return out;
  }
  // Waits until `names()` has `count` entries.
  bool waitForNames(std::size_t count) {
    return wire.waitFor([&](const std::vector<std::string>& lines) { return names(lines).size() >= count; });
  }

  // Microphone engines started and not stopped again (for runs in which
  // every microphone starts).
  long runningMics() const {
    const auto r = world->input->records();
    return static_cast<long>(r.startCalls) - static_cast<long>(r.stopCalls);
  }

  // Nothing of any session still captures: no engine running, no tap or
  // change registration left on the input, no tap, device or IO procedure.
  void expectNothingCaptures() const {
    EXPECT_FALSE(world->input->running());
    EXPECT_FALSE(world->input->tapInstalled());
    EXPECT_EQ(world->input->activeObservers(), 0u);
    EXPECT_EQ(world->taps->liveTaps(), 0u);
    EXPECT_EQ(world->taps->liveAggregates(), 0u);
    EXPECT_EQ(world->taps->liveProcs(), 0u);
  }

  std::shared_ptr<World> world = std::make_shared<World>();
  // The platform made of `world`, which the dispatcher and the tests' own
  // sessions run on.
  std::shared_ptr<platform::Platform> simulated;
  EventCapture wire;
  std::shared_ptr<Ear> ear;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> exits_;
};

// A `stopped` event with its whole seconds replaced by 0, so that event lists
// compare exactly whatever the run took; other events stay as they are.
inline Json timeless(Json event) {
  if (event["ev"] == "stopped") {
    EXPECT_TRUE(event["seconds"].is_number()) << event;
    const double seconds = event["seconds"].get<double>();
    EXPECT_EQ(seconds, std::round(seconds)) << event;
    EXPECT_GE(seconds, 0) << event;
    event["seconds"] = 0;
  }
  return event;
}

}  // namespace ostrel::test
