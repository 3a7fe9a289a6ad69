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
  // The test server's microphone: stereo, float32 interleaved, at the rate the
  // server gives it (44.1 kHz under PulseAudio, the graph's under PipeWire).
  EXPECT_GT(f.sampleRate, 0);
  EXPECT_EQ(f.channelCount, 2u);
  EXPECT_EQ(f.sampleType, SampleType::float32);
  EXPECT_TRUE(f.interleaved);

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
  ASSERT_TRUE(capture.waitForMore(static_cast<std::size_t>(f.sampleRate)));
  const auto heard = capture.take();
  EXPECT_GT(toneShare(heard, f.sampleRate, 440), 0.95);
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
  const AudioFormat mic = engine->inputFormat();
  ASSERT_GT(mic.sampleRate, 0);
  Notices notices;
  engine->addConfigurationObserver(notices.handler());
  engine->installTap(4096, engine->inputFormat(), [](BufferRef) {});
  ASSERT_EQ(engine->start(), std::nullopt);

  // A headset: a mono microphone (a remapped null sink, which both servers have).
  const std::string sink = shellOutput("pactl load-module module-null-sink sink_name=headset channels=1");
  const std::string module = shellOutput(
      "pactl load-module module-remap-source source_name=headset_mic master=headset.monitor channels=1");
  ASSERT_FALSE(sink.empty());
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(shell("pactl set-default-source headset_mic"));
  ASSERT_TRUE(notices.waitFor(1));
  EXPECT_NE(notices.lastThread(), std::this_thread::get_id());
  const AudioFormat headset = engine->inputFormat();
  EXPECT_EQ(headset.channelCount, 1u);
  EXPECT_GT(headset.sampleRate, 0);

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
  shell("pactl unload-module " + sink);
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
