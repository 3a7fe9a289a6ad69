// The sound server dying under a running capture: every call fails with a
// status or an error instead of hanging or crashing, and the next call after
// the server is back connects again.
#include <csignal>

#include "fixture.hpp"
#include "backends/pulse/connection.hpp"

namespace ostrel::test {
namespace {

using platform::kNoErr;

class PulseServerLoss : public PulseTest {};

TEST_F(PulseServerLoss, KillingTheServerMidCaptureFailsCleanlyAndTheNextCallReconnects) {
  auto tone = playApp("Zoom", "us.zoom.xos", media("tone.wav"));
  ASSERT_TRUE(eventually([&] { auto t = listed(tone->pid()); return t && t->output; }));
  TapRun tap(*platform.taps);
  ASSERT_EQ(tap.start({listed(tone->pid())->id}), kNoErr);
  ASSERT_TRUE(tap.capture.waitForMore(4800));

  auto mic = platform.makeInputEngine();
  Notices changes;
  mic->addConfigurationObserver(changes.handler());
  Capture micCapture;
  mic->installTap(4096, mic->inputFormat(), [&](BufferRef b) {
    micCapture.append(b->floatChannelData()[0], b->frameLength());
  });
  const TapRemover remover{*mic};
  ASSERT_EQ(mic->start(), std::nullopt);
  ASSERT_TRUE(micCapture.waitForMore(4096));

  server().kill();
  ASSERT_TRUE(changes.waitFor(1)) << "losing the server is a configuration change";

  // Nothing to talk to: every entry point fails with a status.
  std::uint32_t size = 0;
  EXPECT_EQ(platform.audio->processObjectListSize(size), platform::pulse::kNoServer);
  platform::ObjectID newTap = 0;
  platform::TapDescription d;
  d.processes = {1};
  EXPECT_EQ(platform.taps->createProcessTap(d, newTap), platform::pulse::kNoServer);
  EXPECT_FALSE(platform.apps->localizedName(tone->pid()));
  EXPECT_EQ(mic->inputFormat().sampleRate, 0);
  const platform::Failure failed = mic->start();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->description, "Cannot reach the sound server");

  // The running capture winds down without complaint.
  tap.stop();
  mic->removeTap();
  mic->stop();

  // A new server under the same address: the next call connects to it.
  ASSERT_EQ(server().start(), "");
  EXPECT_EQ(platform.audio->processObjectListSize(size), kNoErr);
  EXPECT_GT(mic->inputFormat().sampleRate, 0);
  auto again = playApp("Zoom", "us.zoom.xos", media("tone.wav"));
  EXPECT_TRUE(eventually([&] { auto t = listed(again->pid()); return t && t->output; }));
}

TEST_F(PulseServerLoss, AServerThatHangsIsAFailedStartNotAHang) {
  auto mic = platform.makeInputEngine();
  const AudioFormat f = mic->inputFormat();
  ASSERT_GT(f.sampleRate, 0);
  mic->installTap(4096, f, [](BufferRef) {});
  server().signal(SIGSTOP);
  // The stream is never answered: the start gives up after its bounded wait.
  const platform::Failure failed = mic->start();
  server().signal(SIGCONT);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->description, "The sound server did not open the microphone stream in time");
  EXPECT_EQ(failed->code, platform::pulse::kStreamTimedOut);
  mic->removeTap();
  mic->stop();
  // The server answering again, the next start works.
  mic->installTap(4096, f, [](BufferRef) {});
  EXPECT_EQ(mic->start(), std::nullopt);
  mic->removeTap();
  mic->stop();
}

TEST_F(PulseServerLoss, AServerThatIsNotThereIsAFailedQueryNotAHang) {
  const char* saved = std::getenv("PULSE_SERVER");
  const std::string real = saved ? saved : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/ostrel/native", 1);
  server().kill();  // so the current connection fails too
  server().stop();
  std::uint32_t size = 0;
  EXPECT_TRUE(eventually([&] {
    return platform.audio->processObjectListSize(size) == platform::pulse::kNoServer;
  }));
  platform::ObjectID tap = 0;
  EXPECT_NE(platform.taps->createProcessTap({}, tap), kNoErr);
  EXPECT_EQ(platform.makeInputEngine()->inputFormat().sampleRate, 0);
  setenv("PULSE_SERVER", real.c_str(), 1);
  ASSERT_EQ(server().start(), "");
  EXPECT_EQ(platform.audio->processObjectListSize(size), kNoErr);
}

}  // namespace
}  // namespace ostrel::test
