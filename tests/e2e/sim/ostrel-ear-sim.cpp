// ostrel-ear over a scripted simulated platform, for end-to-end tests only
// (never installed). The world holds one meeting app that plays audio and one
// other player, a microphone that hears someone, and a speech engine that
// turns enough audio into lines and downloads its model first. A thread of
// its own stands in for the audio hardware and delivers both streams at
// real-time pace. Everything after the platform is the product's own
// start-up.
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/pcm.hpp"
#include "control/startup.hpp"
#include "platform/platform.hpp"
#include "sim/sim_platform.hpp"

namespace {

using namespace ostrel;
using platform::MediaTime;
using platform::sim::ScriptedResult;
using platform::sim::SpeechScript;
using platform::sim::World;

constexpr double kRate = 48000;
constexpr std::uint32_t kMicFrames = 4096;  // one engine buffer
constexpr std::uint32_t kCycleFrames = 480;  // one 10 ms IO cycle of the tap
constexpr float kMicPeak = 0.5f;
constexpr float kAppPeak = 0.25f;

// A result due once `frames` have been heard, placed at `at` frames into the
// stream.
ScriptedResult result(std::int64_t frames, std::int64_t at, const char* text, bool isFinal) {
  return {.afterFrames = frames,
          .text = text,
          .range = {MediaTime::make(at, static_cast<std::int32_t>(kRate)),
                    MediaTime::make(frames - at, static_cast<std::int32_t>(kRate))},
          .isFinal = isFinal};
}

std::shared_ptr<World> makeWorld() {
  auto world = std::make_shared<World>();
  world->catalogue->set({
      {.id = 21, .pid = 4242, .bundle = "us.zoom.Zoom", .output = 1},
      {.id = 22, .pid = 4243, .bundle = "org.example.Player", .output = 1},
  });
  world->apps->launch({.pid = 4242, .bundle = "us.zoom.Zoom", .name = "Meeting"});
  world->apps->launch({.pid = 4243, .bundle = "org.example.Player", .name = "Player"});

  world->input->setFormat(AudioFormat{kRate, 1, SampleType::float32, false});

  // Every start downloads the model; it takes one progress report.
  world->speech->setAssets({.status = platform::AssetStatus::supported,
                            .progress = {0.5, 1.0},
                            .finishAfterReads = 1});
  // The model of "xx_HOLD" downloads for ever: a parent that goes away meanwhile.
  world->speech->setAssets("xx_HOLD", {.status = platform::AssetStatus::supported, .hold = true});
  // The first session's tracks ("mic" is made first) say different things;
  // any later track says the same as the microphone's.
  SpeechScript mic{.results = {result(24000, 12000, "good", false),
                               result(48000, 12000, "good morning everyone", true)}};
  SpeechScript app{.results = {result(24000, 4800, "can you", false),
                               result(48000, 4800, "can you hear me", true)}};
  world->speech->setScript(mic);
  world->speech->setScript(0, mic);
  world->speech->setScript(1, app);
  return world;
}

// Stands in for the audio hardware: every 10 ms one IO cycle of the tap, and
// a microphone buffer whenever 4096 frames have passed. Both are tones whose
// peaks the level events show. Runs for the life of the process.
void runAudio(std::shared_ptr<World> world) {
  const AudioFormat mono{kRate, 1, SampleType::float32, false};
  std::vector<float> cycle(kCycleFrames);
  std::uint64_t frame = 0;
  std::uint32_t micDue = kMicFrames;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    for (std::uint32_t i = 0; i < kCycleFrames; ++i)
      cycle[i] = kAppPeak * float(std::sin(2 * std::numbers::pi * 440 * double(frame + i) / kRate));
    world->taps->feedSamples(cycle);
    frame += kCycleFrames;

    if (frame >= micDue) {
      // A fresh buffer each time: whoever receives one may keep it.
      auto buffer = PCMBuffer::make(mono, kMicFrames);
      float* samples = buffer->floatChannelData()[0];
      for (std::uint32_t i = 0; i < kMicFrames; ++i)
        samples[i] = kMicPeak * float(std::sin(2 * std::numbers::pi * 220 * double(micDue + i) / kRate));
      buffer->setFrameLength(kMicFrames);
      world->input->deliver(buffer);
      micDue += kMicFrames;
    }

    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main() {
  auto world = makeWorld();
  auto simulated = platform::sim::makePlatform(world);
  // Driven over pipes by a test that waits on real time.
  simulated->clock = platform::steadyClock();
  std::thread(runAudio, world).detach();
  ostrel::run(simulated);
}
