// Per-app taps against a real sound server: only the chosen app is heard,
// and the tap follows that app's streams as they come, move and go.
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "platform/guard.hpp"
#include "backends/pulse/connection.hpp"

namespace ostrel::test {
namespace {

using platform::kNoErr;

class PulseTap : public PulseTest {
 protected:
  platform::ObjectID self() {
    const auto me = listed(static_cast<std::int32_t>(getpid()));
    return me ? me->id : 0;
  }
};

TEST_F(PulseTap, HearsOnlyTheChosenAppOfTwoPlayingAtOnce) {
  auto tone = playApp("Tone", "org.example.tone", media("tone.wav"));
  auto speech = playApp("Zoom", "us.zoom.xos", media("speech.wav"));
  ASSERT_TRUE(eventually([&] {
    auto t = listed(tone->pid()), s = listed(speech->pid());
    return t && t->output && s && s->output;
  }));

  {
    TapRun run(*platform.taps);
    ASSERT_EQ(run.start({listed(tone->pid())->id}), kNoErr);
    EXPECT_EQ(run.rate(), 48000);  // the speakers' rate
    run.next(0.2);                 // the stream settling in
    const auto heard = run.next(1.0);
    ASSERT_EQ(heard.size(), 48000u);
    EXPECT_GT(toneShare(heard, run.rate(), 440), 0.95);
    // sox's "vol 0.3" sine, averaged over two equal channels: no speech in it.
    EXPECT_NEAR(tonePower(heard, run.rate(), 440, 1.0), 0.045, 0.005);
    EXPECT_NEAR(rms(heard), 0.3 / std::sqrt(2.0), 0.01);
  }
  {
    TapRun run(*platform.taps);
    ASSERT_EQ(run.start({listed(speech->pid())->id}), kNoErr);
    run.next(0.2);
    const auto heard = run.next(1.5);
    ASSERT_EQ(heard.size(), 72000u);
    EXPECT_GT(rms(heard), 0.01) << "the speech itself is there";
    // Had the tone leaked in, its power would be 0.3²/2 = 0.045. Over a 1 s
    // window speech has almost nothing at exactly 440 Hz (about 0.00005 for
    // this sentence), while a steady tone keeps all of its power.
    EXPECT_LT(tonePower(heard, run.rate(), 440, 1.0), 0.045 / 100) << "the other app's tone is not";
  }
}

TEST_F(PulseTap, SumsThePlaybackOfEveryTappedProcess) {
  auto low = playApp("Teams", "com.microsoft.teams2", media("tone.wav"));
  auto high = playApp("Teams helper", "com.microsoft.teams2.helper", media("tone660.wav"));
  ASSERT_TRUE(eventually([&] {
    auto a = listed(low->pid()), b = listed(high->pid());
    return a && a->output && b && b->output;
  }));
  TapRun run(*platform.taps);
  ASSERT_EQ(run.start({listed(low->pid())->id, listed(high->pid())->id}), kNoErr);
  run.next(0.3);
  const auto heard = run.next(2.0);
  // Both at full power, together: not one after the other, not twice.
  EXPECT_NEAR(tonePower(heard, run.rate(), 440, 1.0), 0.045, 0.004);
  EXPECT_NEAR(tonePower(heard, run.rate(), 660, 1.0), 0.02, 0.002);
  EXPECT_NEAR(rms(heard), std::sqrt(0.045 + 0.02), 0.01);
}

TEST_F(PulseTap, FollowsStreamsThatAppearPauseMoveAndEnd) {
  Player player("org.example.player");
  ASSERT_TRUE(player.ok());
  ASSERT_TRUE(eventually([&] { return self() != 0; }));
  TapRun run(*platform.taps);
  ASSERT_EQ(run.start({self()}), kNoErr);

  // A stream that starts after the tap.
  const int low = player.play(440, 0.4f);
  ASSERT_GE(low, 0);
  ASSERT_TRUE(run.capture.waitForMore(4800));
  run.next(0.2);
  auto heard = run.next(0.5);
  EXPECT_GT(toneShare(heard, run.rate(), 440), 0.95);
  EXPECT_NEAR(rms(heard), 0.4 / std::sqrt(2.0), 0.03);

  // A second one of the same process: both summed, each exactly once.
  const int high = player.play(660, 0.2f);
  ASSERT_GE(high, 0);
  run.next(0.3);
  heard = run.next(1.0);
  EXPECT_EQ(player.underruns(), 0) << "the player starved: its gaps are in what the tap heard";
  EXPECT_NEAR(toneShare(heard, run.rate(), 440), 0.8, 0.05);
  EXPECT_NEAR(toneShare(heard, run.rate(), 660), 0.2, 0.05);
  EXPECT_NEAR(rms(heard), std::sqrt(0.08 + 0.02), 0.03);

  // One paused: the other goes on, alone.
  player.cork(low, true);
  run.next(0.4);
  heard = run.next(0.5);
  EXPECT_GT(toneShare(heard, run.rate(), 660), 0.95);
  player.cork(low, false);
  player.end(high);

  // Moved to another sink: heard there, still once.
  const std::string module = shellOutput("pactl load-module module-null-sink sink_name=headset rate=44100");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(shell("pactl move-sink-input " + std::to_string(player.index(low)) + " headset"));
  run.next(0.4);
  heard = run.next(0.5);
  EXPECT_GT(toneShare(heard, run.rate(), 440), 0.95);
  EXPECT_NEAR(rms(heard), 0.4 / std::sqrt(2.0), 0.03);

  // Ended: nothing more arrives.
  player.end(low);
  ASSERT_TRUE(eventually([&] { auto me = listed(static_cast<std::int32_t>(getpid())); return me && !me->output; }));
  run.capture.take();
  EXPECT_FALSE(run.capture.waitForMore(1, std::chrono::milliseconds(300)));
  shell("pactl unload-module " + module);
}

// A fault in the handler runs on libpulse's thread, inside its callback: it
// is reported as the tap's and stopped there, and the audio goes on.
TEST_F(PulseTap, AHandlerThatThrowsIsReportedAndCaptureGoesOn) {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> reports;
  platform::setFailureReporter([&](std::string_view where, std::string_view message) {
    std::lock_guard lock(m);
    reports.emplace_back(where, message);
  });
  Player player("org.example.player");
  ASSERT_TRUE(player.ok());
  ASSERT_TRUE(eventually([&] { return self() != 0; }));
  {
    TapRun run(*platform.taps);
    run.throwOnce = true;
    ASSERT_EQ(run.start({self()}), kNoErr);
    ASSERT_GE(player.play(440, 0.4f), 0);
    EXPECT_TRUE(run.capture.waitForMore(4800));
  }
  platform::setFailureReporter(nullptr);
  std::lock_guard lock(m);
  using Report = std::pair<std::string, std::string>;
  EXPECT_EQ(reports, (std::vector<Report>{{"tap", "the handler failed"}}));
}

TEST_F(PulseTap, KillingTheTappedAppOnlyEndsItsAudio) {
  auto tone = playApp("Tone", "org.example.tone", media("tone.wav"));
  ASSERT_TRUE(eventually([&] { auto t = listed(tone->pid()); return t && t->output; }));
  TapRun run(*platform.taps);
  ASSERT_EQ(run.start({listed(tone->pid())->id}), kNoErr);
  ASSERT_TRUE(run.capture.waitForMore(4800));
  const std::int32_t pid = tone->pid();
  tone->kill();
  ASSERT_TRUE(eventually([&] { return !listed(pid); }));
  run.capture.take();
  EXPECT_FALSE(run.capture.waitForMore(1, std::chrono::milliseconds(300)));
  run.stop();
}

TEST_F(PulseTap, ATapStoppedAtOnceLeavesNoStreamOnTheServer) {
  auto tone = playApp("Tone", "org.example.tone", media("tone.wav"));
  ASSERT_TRUE(eventually([&] { auto t = listed(tone->pid()); return t && t->output; }));
  const std::string count = "pactl list short source-outputs | wc -l";
  const std::string before = shellOutput(count);
  for (int i = 0; i < 5; ++i) {
    TapRun run(*platform.taps);
    ASSERT_EQ(run.start({listed(tone->pid())->id}), kNoErr);
  }  // each stopped while its record stream may still be in the making
  EXPECT_TRUE(eventually([&] { return shellOutput(count) == before; }));
}

TEST_F(PulseTap, StepsFailWithStatusesForUnknownObjectsAndUnsupportedTaps) {
  platform::TapDevices& hw = *platform.taps;
  StreamDescription f;
  EXPECT_NE(hw.tapFormat(12345678, f), kNoErr);
  platform::ObjectID device = 0;
  platform::AggregateDescription a;
  a.taps.push_back({"no-such-tap", true});
  EXPECT_NE(hw.createAggregateDevice(a, device), kNoErr);
  EXPECT_EQ(device, 0u);
  platform::IOProcID proc = 0;
  EXPECT_NE(hw.createIOProc(12345678, [](const platform::AudioBufferRef*, std::size_t) {}, proc), kNoErr);
  EXPECT_NE(hw.startDevice(12345678, 1), kNoErr);

  platform::TapDescription muted;
  muted.muteBehavior = 1;  // we can hear an app but never silence it for the user
  platform::ObjectID tap = 0;
  EXPECT_NE(hw.createProcessTap(muted, tap), kNoErr);

  // A tap of nothing runs and stays silent.
  TapRun run(hw);
  ASSERT_EQ(run.start({}), kNoErr);
  EXPECT_FALSE(run.capture.waitForMore(1, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace ostrel::test
