/*
 * Runs tests against one private sound server and captures what a process tap hears. The first
 * test that is not skipped starts the daemon and makes the media files; later tests share both
 * through the file-level globals, and the global environment stops the daemon and deletes the
 * files after the run. TapRun builds a tap, an aggregate device over it and an IO procedure that
 * fills capture, from which next takes its samples.
 */
#include "fixture.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "backends/pulse/pulse_platform.hpp"

namespace ostrel::test {

namespace {

std::string gMedia;
PulseServer* gServer = nullptr;
// Kept so that after a failed start later tests fail with the same message instead of trying
// again.
std::string gServerError;

// Stops the daemon when the run ends.
class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (gServer) gServer->stop();
    if (!gMedia.empty()) shell("rm -rf " + gMedia);
  }
};
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

void prepareMedia() {
  char tmpl[] = "/tmp/ostrel-media-XXXXXX";
  // mkdtemp writes the final name into tmpl itself. On failure gMedia stays empty, and TearDown
  // then removes nothing.
  if (!mkdtemp(tmpl)) return;
  gMedia = tmpl;
  shell("sox -n -r 48000 -c 2 -b 16 " + gMedia + "/tone.wav synth 20 sine 440 vol 0.3");
  shell("sox -n -r 48000 -c 2 -b 16 " + gMedia + "/tone660.wav synth 20 sine 660 vol 0.2");
  shell("flite -t 'The quick brown fox jumps over the lazy dog. We will meet again on Monday "
      "to talk about the budget, the schedule and the new office. Please send your notes "
      "before the meeting so that everybody can read them in advance.' -o " + gMedia + "/speech.wav");
}

}  // namespace

void PulseTest::SetUp() {
  if (!PulseServer::installed()) GTEST_SKIP() << "the sound server to test against is not installed";
  if (!gServer) {
    gServer = new PulseServer;
    gServerError = gServer->start();
    prepareMedia();
  }
  ASSERT_EQ(gServerError, "") << "the private sound server did not start";
  platform::pulse::fill(platform);
}

PulseServer& PulseTest::server() { return *gServer; }

std::string PulseTest::media(const std::string& file) { return gMedia + "/" + file; }

std::vector<Listed> PulseTest::list() {
  platform::AudioHardware& hw = *platform.audio;
  std::uint32_t size = 0;
  if (hw.processObjectListSize(size) != platform::kNoErr) return {};
  std::vector<platform::ObjectID> ids(size / 4);
  if (hw.processObjectList(size, ids.data()) != platform::kNoErr) return {};
  // Sizes are in bytes, four per ID, so 12 means three processes. The list can shrink between the
  // two calls, so it is cut to the size the second one leaves.
  ids.resize(size / 4);
  std::vector<Listed> out;
  for (platform::ObjectID id : ids) {
    Listed l;
    l.id = id;
    std::uint32_t in = 0, output = 0;
    // A process may have ended since it was listed; it is left out rather than failing the whole
    // list.
    if (hw.processPID(id, l.pid) != platform::kNoErr) continue;
    hw.processBundleID(id, l.bundle);
    hw.processIsRunningInput(id, in);
    hw.processIsRunningOutput(id, output);
    l.mic = in != 0;
    l.output = output != 0;
    out.push_back(l);
  }
  return out;
}

std::optional<Listed> PulseTest::listed(std::int32_t pid) {
  for (const Listed& l : list()) {
    if (l.pid == pid) return l;
  }
  return std::nullopt;
}

std::unique_ptr<Child> PulseTest::playApp(const std::string& name, const std::string& appId,
                                          const std::string& file, const std::string& device) {
  std::vector<std::string> argv{"paplay", "--client-name=" + name};
  if (!device.empty()) argv.push_back("--device=" + device);
  argv.push_back(file);
  return std::make_unique<Child>(argv, std::map<std::string, std::string>{
                                           {"PULSE_PROP", "application.id=" + appId}});
}

platform::Status TapRun::start(std::vector<platform::ObjectID> processes) {
  using namespace platform;
  TapDescription d;
  d.processes = std::move(processes);
  d.name = "Ostrel Ear";
  // The address keeps the uuid distinct among the TapRuns alive at once in this process.
  d.uuid = "tap-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  // The early returns leave the handles made so far in place, so that stop can release them.
  if (Status s = hw_.createProcessTap(d, tap_)) return s;
  StreamDescription f;
  if (Status s = hw_.tapFormat(tap_, f)) return s;
  rate_ = f.sampleRate;
  AggregateDescription a;
  a.name = "Ostrel Ear";
  a.uid = d.uuid + "-device";
  a.taps.push_back({d.uuid, true});
  if (Status s = hw_.createAggregateDevice(a, device_)) return s;
  auto block = [this](const AudioBufferRef* buffers, std::size_t count) {
    if (std::exchange(throwOnce, false)) throw std::runtime_error("the handler failed");
    for (std::size_t i = 0; i < count; ++i) {
      if (buffers[i].data) {
        capture.append(static_cast<const float*>(buffers[i].data), buffers[i].dataByteSize / 4);
      }
    }
  };
  if (Status s = hw_.createIOProc(device_, block, proc_)) return s;
  return hw_.startDevice(device_, proc_);
}

// Tears down in the reverse order of start and skips what was never made. The handles are zeroed,
// so the destructor's call after an explicit stop does nothing.
void TapRun::stop() {
  if (device_ && proc_) {
    hw_.stopDevice(device_, proc_);
    hw_.destroyIOProc(device_, proc_);
  }
  if (device_) hw_.destroyAggregateDevice(device_);
  if (tap_) hw_.destroyProcessTap(tap_);
  device_ = tap_ = 0;
  proc_ = 0;
}

std::vector<float> TapRun::next(double seconds) {
  capture.take();
  // At 48000 Hz, 0.5 seconds asks for 24000 samples. The wait may time out, so the result can be
  // shorter than that but not longer.
  const auto n = static_cast<std::size_t>(seconds * (rate_ > 0 ? rate_ : 48000));
  capture.waitForMore(n);
  std::vector<float> got = capture.take();
  if (got.size() > n) got.resize(n);
  return got;
}

}  // namespace ostrel::test
