// The microphone engine against a real sound server: what is played into the
// microphone feed arrives in 4096-frame buffers, and configuration changes
// are announced.
#include <cmath>
#include <thread>

#include "fixture.hpp"

namespace ostrel::test {
namespace {

class PulseMic : public PulseTest {
 protected:
  std::unique_ptr<platform::InputEngine> engine = nullptr;
  void SetUp() override {
    PulseTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) engine = platform.makeInputEngine();
  }
  void TearDown() override {
    if (engine) {
      engine->removeTap();
      engine->stop();
    }
    if (!IsSkipped()) shell("pactl set-default-source mic");
  }
};

TEST_F(PulseMic, DeliversWhatIsPlayedIntoTheMicrophoneInTapSizedBuffers) {
  const AudioFormat f = engine->inputFormat();
  // The test server's microphone: 44.1 kHz stereo, float32 interleaved.
  EXPECT_EQ(f, (AudioFormat{44100, 2, SampleType::float32, true}));

  Capture capture;
  std::atomic<int> wrongBuffers{0}, onTestThread{0};
  const auto testThread = std::this_thread::get_id();
  engine->installTap(4096, f, [&, testThread](BufferRef b) {
    if (!b || b->frameLength() != 4096 || !(b->format() == f)) {
      ++wrongBuffers;
      return;
    }
    if (std::this_thread::get_id() == testThread) ++onTestThread;
    std::vector<float> mono(4096);
    const float* data = b->floatChannelData()[0];
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (data[2 * i] + data[2 * i + 1]) / 2;
    capture.append(mono.data(), mono.size());
  });
  const TapRemover remover{*engine};  // before the block's locals go, whatever happens
  engine->prepare();
  ASSERT_EQ(engine->start(), std::nullopt);

  auto speaker = playApp("Voice", "org.example.voice", media("tone.wav"), "micsink");
  // Until the feed starts the microphone hears silence; then only the tone.
  ASSERT_TRUE(eventually([&] {
    capture.waitForMore(4096, std::chrono::milliseconds(200));
    return rms(capture.take()) > 0.1;
  }));
  ASSERT_TRUE(capture.waitForMore(44100));
  const auto heard = capture.take();
  EXPECT_GT(toneShare(heard, 44100, 440), 0.95);
  EXPECT_NEAR(rms(heard), 0.3 / std::sqrt(2.0), 0.02);
  EXPECT_EQ(wrongBuffers.load(), 0);
  EXPECT_EQ(onTestThread.load(), 0);

  // After removeTap returns the block is never called again.
  engine->removeTap();
  const std::size_t before = capture.size();
  EXPECT_FALSE(capture.waitForMore(1, std::chrono::milliseconds(300)));
  EXPECT_EQ(capture.size(), before);
}

TEST_F(PulseMic, AnnouncesDefaultSourceChangesAndReportsTheNewFormat) {
  ASSERT_EQ(engine->inputFormat().sampleRate, 44100);
  Notices notices;
  engine->addConfigurationObserver(notices.handler());
  engine->installTap(4096, engine->inputFormat(), [](BufferRef) {});
  ASSERT_EQ(engine->start(), std::nullopt);

  const std::string module =
      shellOutput("pactl load-module module-null-source source_name=headset_mic rate=16000 channels=1");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(shell("pactl set-default-source headset_mic"));
  ASSERT_TRUE(notices.waitFor(1));
  EXPECT_NE(notices.lastThread(), std::this_thread::get_id());
  EXPECT_EQ(engine->inputFormat(), (AudioFormat{16000, 1, SampleType::float32, true}));

  // The speakers' monitor is no microphone: no usable input, start fails.
  ASSERT_TRUE(shell("pactl set-default-source speakers.monitor"));
  ASSERT_TRUE(notices.waitFor(2));
  EXPECT_EQ(engine->inputFormat().sampleRate, 0);
  engine->removeTap();
  engine->installTap(4096, AudioFormat{}, [](BufferRef) {});
  const platform::Failure failed = engine->start();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->description.empty());

  // Removing the default source is a change too.
  ASSERT_TRUE(shell("pactl set-default-source headset_mic"));
  ASSERT_TRUE(notices.waitFor(3));
  engine->inputFormat();
  ASSERT_TRUE(shell("pactl unload-module " + module));
  ASSERT_TRUE(notices.waitFor(4));
}

TEST_F(PulseMic, RemovedObserversAreNotCalled) {
  Notices kept, removed;
  engine->inputFormat();
  engine->addConfigurationObserver(kept.handler());
  const auto token = engine->addConfigurationObserver(removed.handler());
  engine->removeConfigurationObserver(token);
  ASSERT_TRUE(shell("pactl set-default-source micsink.monitor"));
  ASSERT_TRUE(kept.waitFor(1));
  ASSERT_TRUE(shell("pactl set-default-source mic"));
  ASSERT_TRUE(kept.waitFor(2));
  EXPECT_EQ(removed.seen(), 0);
}

}  // namespace
}  // namespace ostrel::test
