// Mic on the simulated input device: the format check, the engine's own
// failure, the mixdown, registrations across restarts, configuration changes.
#include <gtest/gtest.h>

#include "capture/mic.hpp"
#include "capture/peak.hpp"
#include "sim/sim_platform.hpp"
#include "support/wire_capture.hpp"

namespace ostrel {
namespace {

// Drives Mic against a simulated input device, so engine failures, buffers and configuration
// changes happen exactly when a test asks for them. The fixture builds a platform over a shared
// World; a test usually sets the device's format, makes and starts a Mic, then pushes buffers with
// deliver() and checks what the callback collected in received, along with level(). The counts
// from records() are copied into a local, so a test must fetch them again to see later calls.
// start() gives an empty result on success and an error otherwise.
AudioFormat formatOf(double rate, std::uint32_t channels, bool interleaved = false) {
  return AudioFormat{rate, channels, SampleType::float32, interleaved};
}

// Non-interleaved: one vector per channel; interleaved: one vector of frames.
BufferRef bufferOf(const AudioFormat& format, const std::vector<std::vector<float>>& planes) {
  // A frame holds one sample per channel, so eight interleaved samples over four channels make two
  // frames, while a separate plane holds one sample per frame.
  const std::size_t frames =
      format.interleaved ? planes[0].size() / format.channelCount : planes[0].size();
  auto buffer = PCMBuffer::make(format, static_cast<std::uint32_t>(frames));
  for (std::size_t p = 0; p < planes.size(); ++p)
    std::copy(planes[p].begin(), planes[p].end(), buffer->floatChannelData()[p]);
  // Readers such as samplesOf go by the frame length, so it must be set once the samples are in
  // place.
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  return buffer;
}

// Reads channel 0 only, and one float per frame. That is the whole content of a one-channel buffer
// such as a mixdown, but only part of an interleaved buffer with more channels.
std::vector<float> samplesOf(const PCMBuffer& b) {
  const float* p = b.floatChannelData()[0];
  return std::vector<float>(p, p + b.frameLength());
}

class MicTest : public ::testing::Test {
 protected:
  // The platform is built on the same World that device() reaches into, so what a test scripts
  // there is what the Mic meets.
  void SetUp() override { simulated = platform::sim::makePlatform(world); }

  platform::sim::InputDevice& device() { return *world->input; }

  // The callback writes into the fixture through this. The Mic is a local of the test body, so it
  // is released before the fixture and its vector go away.
  std::shared_ptr<Mic> makeMic() {
    auto mic = Mic::make(simulated, [this](BufferRef b) { received.push_back(b); });
    return mic;
  }

  std::shared_ptr<platform::sim::World> world = std::make_shared<platform::sim::World>();
  std::shared_ptr<platform::Platform> simulated;
  std::vector<BufferRef> received;
};

// --- Starting -----------------------------------------------------------------

class NoUsableInput : public MicTest, public ::testing::WithParamInterface<AudioFormat> {};

// The format check has to come before any side effect: a missing device, a rate of zero or below,
// or zero channels must fail before a tap, an observer or an engine call is made.
TEST_P(NoUsableInput, FailsWithCodeOneAndTouchesNothing) {
  device().setFormat(GetParam());
  auto mic = makeMic();
  const platform::Failure failure = mic->start();
  // This must be an ASSERT, because the lines after it dereference the failure.
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->domain, platform::kDomain);
  EXPECT_EQ(failure->code, 1);
  EXPECT_EQ(failure->description, "No microphone input format");
  const auto r = device().records();
  EXPECT_TRUE(r.installedTaps.empty());
  EXPECT_EQ(r.observersAdded, 0u);
  // Counts cannot cancel each other out, so a zero sum means that none of the four calls was made.
  EXPECT_EQ(r.prepareCalls + r.startCalls + r.stopCalls + r.removeTapCalls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, NoUsableInput,
                         ::testing::Values(AudioFormat{},  // no device at all
                                           formatOf(0, 2), formatOf(-48000, 1),
                                           formatOf(48000, 0)));

// The tap and the observer are in place before the engine is started, and a failed start does not
// take them back. The engine's error comes through with domain, code and description intact,
// unlike the format check's own error in platform::kDomain.
TEST_F(MicTest, EngineThatDoesNotStartFailsWithItsOwnErrorAndKeepsTapAndRegistration) {
  device().setFormat(formatOf(48000, 1));
  const platform::Error engineError{"org.example.sound", -3, "Connection refused"};
  device().failStart(engineError);
  auto mic = makeMic();
  const platform::Failure failure = mic->start();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->domain, engineError.domain);
  EXPECT_EQ(failure->code, engineError.code);
  EXPECT_EQ(failure->description, engineError.description);
  EXPECT_TRUE(device().tapInstalled());
  EXPECT_EQ(device().activeObservers(), 1u);
  EXPECT_FALSE(device().running());
}

TEST_F(MicTest, StartsWithA4096FrameTapInTheInputFormat) {
  // Two interleaved channels at 44100 differ from what Mic hands on after mixing, so the check on
  // the installed tap shows that it takes the device's format and not the mono output format.
  const AudioFormat input = formatOf(44100, 2, true);
  device().setFormat(input);
  auto mic = makeMic();
  EXPECT_FALSE(mic->voiceProcessing());
  EXPECT_EQ(mic->level(), 0.0f);
  ASSERT_EQ(mic->start(), std::nullopt);
  const auto r = device().records();
  ASSERT_EQ(r.installedTaps.size(), 1u);
  EXPECT_EQ(r.installedTaps[0].bufferSize, 4096u);
  EXPECT_EQ(r.installedTaps[0].format, input);
  EXPECT_EQ(r.prepareCalls, 1u);
  EXPECT_TRUE(device().running());
}

// --- Buffers ------------------------------------------------------------------

TEST_F(MicTest, OneChannelInputPassesTheEnginesBuffersUnchanged) {
  const AudioFormat input = formatOf(16000, 1);
  device().setFormat(input);
  auto mic = makeMic();
  ASSERT_EQ(mic->start(), std::nullopt);
  auto first = bufferOf(input, {{0.1f, -0.6f}});
  auto second = bufferOf(input, {{0.2f, 0.3f}});
  ASSERT_EQ(device().deliver(first), 1u);
  // The level is the largest magnitude, so the negative sample counts: of 0.1 and -0.6 it gives
  // 0.6.
  EXPECT_EQ(mic->level(), 0.6f);
  ASSERT_EQ(device().deliver(second), 1u);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], first);
  EXPECT_EQ(received[1], second);
  // The level belongs to the latest buffer and is not a running maximum: it falls from 0.6 to 0.3.
  EXPECT_EQ(mic->level(), 0.3f);
}

// One mixdown case. The expected samples are compared exactly, so they must be computed in float
// with the same order of operations as the mix.
struct MixRow {
  std::string name;
  AudioFormat input;
  std::vector<std::vector<float>> planes;
  std::vector<float> expected;
};

class Mixdown : public MicTest, public ::testing::WithParamInterface<MixRow> {};

TEST_P(Mixdown, SumsChannelsInOrderTimesOneOverC) {
  const MixRow& row = GetParam();
  device().setFormat(row.input);
  // A peak is never negative, so -1 cannot pass for a measured value if the callback does not run.
  float levelAtCall = -1;
  auto mic = Mic::make(simulated, [&](BufferRef b) {
    received.push_back(b);
    // Measures the mixed buffer itself. The check at the end then shows that level() describes the
    // output and not the input: the first stereo row peaks at 0.5 going in but at 0.2 once mixed.
    levelAtCall = peak(*b);
  });
  ASSERT_EQ(mic->start(), std::nullopt);
  auto in = bufferOf(row.input, row.planes);
  ASSERT_EQ(device().deliver(in), 1u);
  ASSERT_EQ(received.size(), 1u);
  const PCMBuffer& out = *received[0];
  // The mix goes into a new buffer; the engine's own buffer is not handed on. The rate and frame
  // count stay, while the channels become one.
  EXPECT_NE(received[0], in);
  EXPECT_EQ(out.format(), formatOf(row.input.sampleRate, 1, false));
  EXPECT_EQ(out.frameLength(), in->frameLength());
  EXPECT_EQ(samplesOf(out), row.expected);
  EXPECT_EQ(mic->level(), levelAtCall);
}

// In the first row the channels cancel in frame one, (0.5 - 0.5) / 2 = 0, and give (0.1 + 0.3) / 2
// = 0.2 in frame two. The four-channel row packs two frames into eight samples: the first averages
// to 0.4, the second sums left to right before the multiplication by 0.25.
INSTANTIATE_TEST_SUITE_P(
    Rows, Mixdown,
    ::testing::Values(
        MixRow{"StereoNonInterleaved", formatOf(48000, 2), {{0.5f, 0.1f}, {-0.5f, 0.3f}},
               {0.0f, 0.2f}},
        MixRow{"FourChannelsInterleaved",
               formatOf(44100, 4, true),
               {{0.4f, 0.4f, 0.4f, 0.4f, 0.1f, 0.2f, 0.3f, -0.4f}},
               {0.4f, (0.1f + 0.2f + 0.3f - 0.4f) * 0.25f}},
        // 1/3 in single precision is 0.33333334f; this frame tells multiplying
        // by it from dividing by 3.
        MixRow{"ThreeChannelsNonInterleaved", formatOf(48000, 3), {{0.01f}, {0.04f}, {0.25f}},
               {(0.01f + 0.04f + 0.25f) * 0.33333334f}},
        MixRow{"ThreeChannelsInterleaved", formatOf(48000, 3, true), {{0.01f, 0.04f, 0.25f}},
               {(0.01f + 0.04f + 0.25f) * 0.33333334f}}),
    [](const auto& row) { return row.param.name; });

// The three-channel rows above only tell multiplying by 1/c from dividing by
// c because the two differ for their frame: downmix itself must give the
// product and not the quotient.
TEST(Downmix, MultipliesByOneOverCNeverDividesByC) {
  // Added left to right like the channels, since another order could round differently and break
  // the exact comparison.
  const float sum = 0.01f + 0.04f + 0.25f;
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "non-interleaved");
    const AudioFormat input = formatOf(48000, 3, interleaved);
    // Both forms hold the same single frame: three interleaved samples over three channels, or
    // three planes of one sample.
    auto in = interleaved ? bufferOf(input, {{0.01f, 0.04f, 0.25f}}) : bufferOf(input, {{0.01f}, {0.04f}, {0.25f}});
    BufferRef out = downmix(*in, formatOf(48000, 1));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->frameLength(), 1u);
    const float mixed = samplesOf(*out)[0];
    EXPECT_EQ(mixed, sum * (1.0f / 3.0f));
    // Guards the chosen frame as well as the code: if product and quotient rounded to the same
    // float, the check above could not tell them apart.
    EXPECT_NE(mixed, sum / 3.0f);
  }
}

// Integer samples cannot be mixed as floats, so the same buffer is passed on, still with two
// channels, and the level stays at zero.
TEST_F(MicTest, MultiChannelBufferWithoutFloatSamplesPassesUnchanged) {
  const AudioFormat input{48000, 2, SampleType::int16, true};
  device().setFormat(input);
  auto mic = makeMic();
  ASSERT_EQ(mic->start(), std::nullopt);
  auto in = PCMBuffer::make(input, 8);
  // The buffer must hold frames, otherwise passing it on would only show how an empty buffer is
  // treated.
  in->setFrameLength(8);
  ASSERT_EQ(device().deliver(in), 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], in);
  EXPECT_EQ(mic->level(), 0.0f);
}

// --- Stop, restart and configuration changes ------------------------------------

// An engine still holding audio at the stop (a partly filled buffer) hands
// it to the tap as it stops; the tap must still be there to take it.
TEST_F(MicTest, StopPassesOnWhatTheEngineStillHeld) {
  device().setFormat(formatOf(48000, 2));
  auto mic = makeMic();
  ASSERT_FALSE(mic->start());
  device().deliver(bufferOf(formatOf(48000, 2), {{0.5f, 0.5f}, {0.1f, 0.3f}}));
  ASSERT_EQ(device().capture(bufferOf(formatOf(48000, 2), {{0.2f}, {0.4f}})), 1u);
  // The held frame arrives during this call, so the engine has to stop before the tap is removed.
  // The frame still goes through the mixdown and updates the level: (0.2 + 0.4) * 0.5.
  mic->stop();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(samplesOf(*received[1]), std::vector<float>{(0.2f + 0.4f) * 0.5f});
  EXPECT_EQ(mic->level(), (0.2f + 0.4f) * 0.5f);
  EXPECT_FALSE(device().running());
  EXPECT_FALSE(device().tapInstalled());
}

// With no registration to give back, stop() must not ask the device to remove an observer.
TEST_F(MicTest, StopBeforeStartAndTwiceIsHarmless) {
  auto mic = makeMic();
  mic->stop();
  mic->stop();
  const auto r = device().records();
  EXPECT_EQ(r.observersRemoved, 0u);
  EXPECT_FALSE(device().running());
}

TEST_F(MicTest, StartStopStartRegistersAnewEachTime) {
  device().setFormat(formatOf(48000, 1));
  auto mic = makeMic();
  ASSERT_EQ(mic->start(), std::nullopt);
  mic->stop();
  EXPECT_FALSE(device().tapInstalled());
  EXPECT_FALSE(device().running());
  EXPECT_EQ(device().activeObservers(), 0u);
  // No tap is left to take the buffer, so the device reports zero deliveries.
  EXPECT_EQ(device().deliver(bufferOf(formatOf(48000, 1), {{0.5f}})), 0u);

  ASSERT_EQ(mic->start(), std::nullopt);
  const auto r = device().records();
  // Two starts add two observers and the one stop between them removes one, which leaves one
  // active. The old tap is gone before the second is installed, so none overlap.
  EXPECT_EQ(r.observersAdded, 2u);
  EXPECT_EQ(r.observersRemoved, 1u);
  EXPECT_EQ(device().activeObservers(), 1u);
  EXPECT_EQ(r.installedTaps.size(), 2u);
  EXPECT_EQ(r.overlappingTaps, 0u);
  EXPECT_EQ(device().deliver(bufferOf(formatOf(48000, 1), {{0.5f}})), 1u);
  mic->stop();
  mic->stop();
  // The second stop in a row removes nothing more: two removals match the two starts.
  EXPECT_EQ(device().records().observersRemoved, 2u);
}

TEST_F(MicTest, ConfigurationChangeReinstallsWithTheNewFormatKeepingOneRegistration) {
  device().setFormat(formatOf(48000, 1));
  auto mic = makeMic();
  ASSERT_EQ(mic->start(), std::nullopt);

  const AudioFormat stereo = formatOf(44100, 2);
  // The change swaps the tap for one in the new format and leaves the engine running, but keeps
  // the observer from start(); registering again here would make each later change arrive more
  // than once.
  device().changeConfiguration(stereo);
  const auto r = device().records();
  EXPECT_EQ(r.observersAdded, 1u);
  EXPECT_EQ(device().activeObservers(), 1u);
  ASSERT_EQ(r.installedTaps.size(), 2u);
  EXPECT_EQ(r.installedTaps[1].format, stereo);
  EXPECT_EQ(r.overlappingTaps, 0u);
  EXPECT_TRUE(device().running());

  ASSERT_EQ(device().deliver(bufferOf(stereo, {{0.2f}, {0.4f}})), 1u);
  ASSERT_EQ(received.size(), 1u);
  // The output format has to follow the new input too: 44100 and one channel, not the 48000 of the
  // first start.
  EXPECT_EQ(received[0]->format(), formatOf(44100, 1));
  EXPECT_EQ(samplesOf(*received[0]), std::vector<float>{(0.2f + 0.4f) * 0.5f});
}

TEST_F(MicTest, ConfigurationChangeToNoInputStopsCaptureSilently) {
  // Set up before the Mic starts, so that output from any later step would be caught.
  test::WireCapture wire;
  device().setFormat(formatOf(48000, 1));
  auto mic = makeMic();
  ASSERT_EQ(mic->start(), std::nullopt);

  // An empty format is the same no-device case that start() refuses with an error; here there is
  // no caller to give the error to, so capture just ends.
  device().changeConfiguration(AudioFormat{});
  EXPECT_FALSE(device().tapInstalled());
  EXPECT_FALSE(device().running());
  EXPECT_EQ(device().deliver(bufferOf(formatOf(48000, 1), {{0.5f}})), 0u);
  EXPECT_TRUE(wire.lines().empty());

  // The registration stays, so the next change brings the microphone back.
  device().changeConfiguration(formatOf(16000, 1));
  EXPECT_TRUE(device().running());
  EXPECT_EQ(device().deliver(bufferOf(formatOf(16000, 1), {{0.5f}})), 1u);
  EXPECT_EQ(device().records().observersAdded, 1u);
}

TEST_F(MicTest, ChangeNoticedWhileStoppingDoesNotRestart) {
  device().setFormat(formatOf(48000, 1));
  auto mic = makeMic();
  ASSERT_EQ(mic->start(), std::nullopt);
  // Takes hold of a notification while the observer is still registered, to be run after stop()
  // has removed it. Removing the observer does not call back a notification already under way, so
  // Mic itself must notice that it was stopped.
  auto inFlight = device().configurationChangeInFlight();
  mic->stop();
  inFlight();
  EXPECT_FALSE(device().running());
  EXPECT_FALSE(device().tapInstalled());
  // The single start call is the test's own; the late notification added none.
  EXPECT_EQ(device().records().startCalls, 1u);
}

// Neither the tap nor the observer may own the Mic, or it could not be released here. Destroying
// it makes no calls on the device, so the observer stays registered and must do nothing once its
// Mic is gone.
TEST_F(MicTest, DiscardedMicIsNotStoppedAndItsRegistrationDoesNothing) {
  device().setFormat(formatOf(48000, 1));
  device().failStart(platform::Error{"org.example.sound", 5, "busy"});
  auto mic = makeMic();
  ASSERT_TRUE(mic->start().has_value());
  std::weak_ptr<Mic> weak = mic;
  mic.reset();
  EXPECT_TRUE(weak.expired());
  auto r = device().records();
  EXPECT_EQ(r.stopCalls + r.removeTapCalls + r.observersRemoved, 0u);
  EXPECT_EQ(device().activeObservers(), 1u);

  // Lets the engine start again, so that a restart by the leftover observer would not be held back
  // by the scripted error.
  device().failStart(std::nullopt);
  device().changeConfiguration();
  r = device().records();
  // Only the failed start is counted; the change after it led to no start and no new tap.
  EXPECT_EQ(r.startCalls, 1u);
  EXPECT_EQ(r.installedTaps.size(), 1u);
}

}  // namespace
}  // namespace ostrel
