// A fixture for tests against the private sound server: one daemon for the
// whole run, the real backend's platform, and helpers that go through the
// platform interfaces the way the system's own code does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "server.hpp"

namespace ostrel::test {

struct Listed {
  platform::ObjectID id = 0;
  std::int32_t pid = 0;
  std::optional<std::string> bundle;
  bool mic = false;
  bool output = false;
};

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static PulseServer& server();
  // tone.wav (440 Hz, amplitude 0.3), tone660.wav (660 Hz, 0.2), both 20 s
  // of 48 kHz stereo, and speech.wav (flite, about 12 s).
  static std::string media(const std::string& file);

  std::vector<Listed> list();
  std::optional<Listed> listed(std::int32_t pid);
  // A paplay fake app with its own client name and application id.
  static std::unique_ptr<Child> playApp(const std::string& name, const std::string& appId,
                                        const std::string& file, const std::string& device = "");

  platform::Platform platform;
};

// Removes an input engine's tap when a test's scope ends, so a failed
// assertion never leaves a block running on the test's dead locals.
struct TapRemover {
  platform::InputEngine& engine;
  ~TapRemover() { engine.removeTap(); }
};

// The steps the system's process tap takes, with the samples captured.
class TapRun {
 public:
  explicit TapRun(platform::TapDevices& hw) : hw_(hw) {}
  ~TapRun() { stop(); }
  // The first failing status, or kNoErr with the device running.
  platform::Status start(std::vector<platform::ObjectID> processes);
  void stop();
  double rate() const { return rate_; }
  platform::ObjectID tap() const { return tap_; }
  // Waits for `seconds` of fresh audio and returns just that.
  std::vector<float> next(double seconds);
  Capture capture;
  // When set before start, the IO procedure's first call throws instead of
  // taking its audio, as a handler fault would.
  bool throwOnce = false;

 private:
  platform::TapDevices& hw_;
  platform::ObjectID tap_ = 0, device_ = 0;
  platform::IOProcID proc_ = 0;
  double rate_ = 0;
};

}  // namespace ostrel::test
