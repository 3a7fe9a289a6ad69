// ProcessTap on the simulated audio hardware: the start steps and their
// failures with what each leaves torn down, the IO procedure, the drain step
// driven directly (the simulated clock stands still unless advanced), and the
// drain timer on the simulated clock.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "capture/process_tap.hpp"
#include "sim/sim_platform.hpp"

namespace ostrel {
namespace {

using Call = platform::sim::Taps::Call;
using Journal = std::vector<std::string>;

using namespace std::chrono_literals;

// Runs ProcessTap against simulated audio hardware that journals its calls as text, with "= id"
// for a created object and "! code" for a failure, so order and teardown can be compared as whole
// lists. feed() and feedSamples() run the IO procedure, which stores samples; pump(), the drain
// timer or stop() then turns the waiting whole frames into a buffer for the callback, after
// setting level(). Most tests call pump() themselves and leave the simulated clock alone, so the
// timer does not drain behind their back. The fixture's callback keeps each buffer together with
// the level seen during the call.
struct Delivery {
  BufferRef buffer;
  float levelAtCall;
};

class ProcessTapTest : public ::testing::Test {
 protected:
  void SetUp() override { simulated = platform::sim::makePlatform(world); }

  platform::sim::Taps& taps() { return *world->taps; }

  // The callback needs the tap's level, but the tap does not exist yet when the callback is made,
  // so it goes through self, which is filled in right after. Nothing is delivered before start(),
  // so that is early enough. A second call points self at the newer tap.
  std::shared_ptr<ProcessTap> makeTap() {
    auto tap = ProcessTap::make(simulated,
        [this](BufferRef b) { delivered.push_back({b, self.lock()->level()}); });
    self = tap;
    return tap;
  }

  std::shared_ptr<platform::sim::World> world = std::make_shared<platform::sim::World>();
  std::shared_ptr<platform::Platform> simulated;
  // Weak, so that the fixture does not keep alive a tap whose destruction a test wants to see. The
  // callback locks it without a check and may therefore run only while the tap still has an owner.
  std::weak_ptr<ProcessTap> self;
  std::vector<Delivery> delivered;
};

// The tap gets object 1 and the aggregate object 2, while IO procedures are numbered apart:
// "startDevice 2 1" is device 2 with procedure 1.
const Journal kStarted = {"createProcessTap = 1", "tapFormat 1", "createAggregateDevice = 2",
                          "createIOProc 2 = 1", "startDevice 2 1"};
// The exact reverse of the start, beginning with the device, so that nothing is destroyed while
// something built on it still exists. Reading the format creates nothing and has no counterpart
// here.
const Journal kTornDown = {"stopDevice 2 1", "destroyIOProc 2 1", "destroyAggregateDevice 2",
                           "destroyProcessTap 1"};

// Takes the first list by value, so appending leaves the shared constants as they are.
Journal concat(Journal a, const Journal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Start failures ---------------------------------------------------------

struct FailureRow {
  std::string name;
  // Run before the tap is started, to make one step go wrong.
  std::function<void(platform::sim::Taps&)> script;
  // The step's name and a code: the hardware's own when a call failed, or 0 when the call
  // succeeded but gave something unusable.
  ProcessTap::StartFailure failure;
  Journal journal;     // every call, including the teardown
  bool keepsFormat;    // failures after the format step leave it set
};

class StartFailures : public ProcessTapTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StartFailures, ReportTheStepAndTearDownWhatExists) {
  const FailureRow& row = GetParam();
  row.script(taps());
  auto tap = makeTap();
  EXPECT_EQ(tap->start({41, 42}), std::optional(row.failure));
  EXPECT_EQ(taps().journal(), row.journal);
  // The IDs must be cleared along with the objects, since they would otherwise name things that no
  // longer exist.
  EXPECT_EQ(tap->tapID(), 0u);
  EXPECT_EQ(tap->aggregateID(), 0u);
  EXPECT_FALSE(tap->procID().has_value());
  // Zero in total means that neither a tap, an aggregate nor a procedure survived on the
  // hardware's side.
  EXPECT_EQ(taps().liveTaps() + taps().liveAggregates() + taps().liveProcs(), 0u);
  EXPECT_EQ(tap->format().has_value(), row.keepsFormat);
  // Nothing left to tear down, however often asked.
  tap->stop();
  // Destruction tears down as well, so it too must find nothing left and add no calls.
  tap.reset();
  EXPECT_EQ(taps().journal(), row.journal);
}

// Each row fails one step later than the objects it has to tear down. When the aggregate fails
// with 9, only tap 1 exists and only it is destroyed. A procedure registered without an ID counts
// as a failure with code 0, and there is no procedure to destroy. When the device does not start,
// the whole teardown runs, stopDevice included. A format that was read but refused is not kept, so
// format() stays empty up to that step and is set for the later ones.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailures,
    ::testing::Values(
        FailureRow{"TapCannotBeCreated", [](auto& fake) { fake.fail(Call::createProcessTap, 7); },
                   {"tap", 7}, {"createProcessTap ! 7"}, false},
        FailureRow{"FormatCannotBeRead", [](auto& fake) { fake.fail(Call::tapFormat, -50); },
                   {"tap-format", -50},
                   {"createProcessTap = 1", "tapFormat 1 ! -50", "destroyProcessTap 1"}, false},
        FailureRow{"FormatIsNotPCM",
                   [](auto& fake) {
                     // Starts from a description that would be accepted and changes the format ID
                     // alone, so nothing else can be the reason for the refusal.
                     auto d = StreamDescription::float32(48000, 1, true);
                     d.formatID = 0x61616320;  // 'aac '
                     fake.setFormat(d);
                   },
                   {"tap-format", 0}, {"createProcessTap = 1", "tapFormat 1", "destroyProcessTap 1"},
                   false},
        FailureRow{"FormatHasNoRate",
                   [](auto& fake) { fake.setFormat(StreamDescription::float32(0, 1, true)); },
                   {"tap-format", 0}, {"createProcessTap = 1", "tapFormat 1", "destroyProcessTap 1"},
                   false},
        FailureRow{"FormatIsNotFloat",
                   [](auto& fake) {
                     // Linear PCM with a good rate, but signed 16-bit samples. The sizes are
                     // changed to match, two bytes for a mono frame, so the sample type is what
                     // gets refused.
                     StreamDescription d = StreamDescription::float32(48000, 1, true);
                     d.formatFlags = StreamDescription::kFlagIsSignedInteger;
                     d.bitsPerChannel = 16;
                     d.bytesPerFrame = d.bytesPerPacket = 2;
                     fake.setFormat(d);
                   },
                   {"tap-format", 0}, {"createProcessTap = 1", "tapFormat 1", "destroyProcessTap 1"},
                   false},
        FailureRow{"AggregateCannotBeCreated",
                   [](auto& fake) { fake.fail(Call::createAggregateDevice, 9); }, {"aggregate", 9},
                   {"createProcessTap = 1", "tapFormat 1", "createAggregateDevice ! 9",
                    "destroyProcessTap 1"},
                   true},
        FailureRow{"IOProcCannotBeRegistered", [](auto& fake) { fake.fail(Call::createIOProc, 11); },
                   {"ioproc", 11},
                   {"createProcessTap = 1", "tapFormat 1", "createAggregateDevice = 2",
                    "createIOProc 2 ! 11", "destroyAggregateDevice 2", "destroyProcessTap 1"},
                   true},
        FailureRow{"IOProcWithoutID", [](auto& fake) { fake.setIOProcWithoutID(true); }, {"ioproc", 0},
                   {"createProcessTap = 1", "tapFormat 1", "createAggregateDevice = 2",
                    "createIOProc 2 = 0", "destroyAggregateDevice 2", "destroyProcessTap 1"},
                   true},
        FailureRow{"DeviceDoesNotStart", [](auto& fake) { fake.fail(Call::startDevice, 13); },
                   {"start", 13},
                   concat({"createProcessTap = 1", "tapFormat 1", "createAggregateDevice = 2",
                           "createIOProc 2 = 1", "startDevice 2 1 ! 13"},
                          kTornDown),
                   true}),
    [](const auto& row) { return row.param.name; });

// --- Start, stop and descriptions --------------------------------------------

TEST_F(ProcessTapTest, StartsEveryStepInOrderAndStopsOnceInReverse) {
  auto tap = makeTap();
  tap->stop();  // before start: nothing exists, nothing is called
  EXPECT_TRUE(taps().journal().empty());

  EXPECT_EQ(tap->start({41, 42}), std::nullopt);
  EXPECT_EQ(taps().journal(), kStarted);
  EXPECT_EQ(tap->tapID(), 1u);
  EXPECT_EQ(tap->aggregateID(), 2u);
  EXPECT_EQ(tap->procID(), std::optional<platform::IOProcID>(1));
  // The format comes from the simulation's default stream, as this test sets none.
  EXPECT_EQ(tap->format(), AudioFormat::make(SampleType::float32, 48000, 1, true));

  tap->stop();
  tap->stop();
  // The second stop() adds nothing: each teardown call appears once.
  EXPECT_EQ(taps().journal(), concat(kStarted, kTornDown));
  EXPECT_EQ(taps().liveTaps() + taps().liveAggregates() + taps().liveProcs(), 0u);
}

TEST_F(ProcessTapTest, DescribesAPrivateUnmutedMonoTapAndItsAggregate) {
  auto tap = makeTap();
  // An empty process list is not an error.
  ASSERT_EQ(tap->start({}), std::nullopt);
  // Both lists are copied into locals, so the references taken into them below stay valid.
  const auto tapDescriptions = taps().tapDescriptions();
  const auto aggregates = taps().aggregateDescriptions();
  ASSERT_EQ(tapDescriptions.size(), 1u);
  ASSERT_EQ(aggregates.size(), 1u);
  const auto& t = tapDescriptions[0];
  const auto& a = aggregates[0];

  EXPECT_TRUE(t.processes.empty());  // passed on unchanged, even when empty
  EXPECT_TRUE(t.monoMixdown);
  EXPECT_EQ(t.name, "Ostrel Ear");
  EXPECT_TRUE(t.isPrivate);
  EXPECT_EQ(t.muteBehavior, 0);
  EXPECT_FALSE(t.exclusive);

  EXPECT_EQ(a.name, "Ostrel Ear");
  EXPECT_TRUE(a.isPrivate);
  EXPECT_FALSE(a.stacked);
  EXPECT_TRUE(a.tapAutoStart);
  // Without subdevices the tap is the aggregate's only source.
  EXPECT_TRUE(a.subdevices.empty());
  ASSERT_EQ(a.taps.size(), 1u);
  // The aggregate refers to the tap by this identifier, so the two must match for it to find its
  // source.
  EXPECT_EQ(a.taps[0].uid, t.uuid);
  EXPECT_TRUE(a.taps[0].driftCompensation);

  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(t.uuid, v4)) << t.uuid;
  EXPECT_TRUE(std::regex_match(a.uid, v4)) << a.uid;
  // The aggregate needs an identifier of its own and must not borrow the tap's.
  EXPECT_NE(a.uid, t.uuid);
}

TEST_F(ProcessTapTest, PassesTheProcessesOnAndTakesFreshUUIDsEachTime) {
  auto first = makeTap();
  auto second = makeTap();
  ASSERT_EQ(first->start({7, 3, 7}), std::nullopt);
  ASSERT_EQ(second->start({7}), std::nullopt);
  const auto descriptions = taps().tapDescriptions();
  // Order and the repeated 7 are kept: the list is neither sorted nor made unique.
  EXPECT_EQ(descriptions[0].processes, (std::vector<platform::ObjectID>{7, 3, 7}));
  EXPECT_NE(descriptions[0].uuid, descriptions[1].uuid);
}

TEST_F(ProcessTapTest, DestroyingTheTapTearsDownAndTheTimerDoesNotKeepItAlive) {
  auto tap = makeTap();
  ASSERT_EQ(tap->start({1}), std::nullopt);
  std::weak_ptr<ProcessTap> weak = tap;
  tap.reset();
  // The test held the only owning reference, so the running timer must not hold another, or the
  // tap would live on and keep capturing.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(taps().journal(), concat(kStarted, kTornDown));
  // Time moves on after the destruction to show that no drain fires late; with nothing pending,
  // the timer itself is gone too.
  world->clock->advance(1s);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(world->clock->pending(), 0u);
}

// --- IO procedure and drain --------------------------------------------------

struct DrainRow {
  std::string name;
  std::uint32_t channels;
  bool interleaved;
  std::uint32_t frames;          // of the buffer made from 4801 waiting samples
  std::int64_t left;             // samples left for the next tick
};

class Drain : public ProcessTapTest, public ::testing::WithParamInterface<DrainRow> {};

// Sample i (from 1) is i / 8192: exact, below full scale, and tells its place.
std::vector<float> numbered(std::int64_t from, std::int64_t n) {
  std::vector<float> v;
  for (std::int64_t i = from; i < from + n; ++i) v.push_back(static_cast<float>(i) / 8192.0f);
  return v;
}

// Counts samples, not frames, so for an interleaved buffer the caller passes frames times channels
// with index 0.
std::vector<float> channel(const PCMBuffer& b, std::uint32_t index, std::uint32_t samples) {
  const float* p = b.floatChannelData()[index];
  return std::vector<float>(p, p + samples);
}

TEST_P(Drain, MakesOneBufferOfTheWholeFramesWaiting) {
  const DrainRow& row = GetParam();
  // Must come before start(), which reads the format once and goes by it from then on.
  taps().setFormat(StreamDescription::float32(48000, row.channels, row.interleaved));
  auto tap = makeTap();
  ASSERT_EQ(tap->start({1}), std::nullopt);
  const auto format = *tap->format();

  ASSERT_EQ(taps().feedSamples(numbered(1, 4801)), 1u);
  tap->pump();
  ASSERT_EQ(delivered.size(), 1u);
  const PCMBuffer& b = *delivered[0].buffer;
  EXPECT_EQ(b.format(), format);
  EXPECT_EQ(b.frameLength(), row.frames);
  // The samples that fit into whole frames: 4801 for mono, 4800 for stereo.
  const std::uint32_t used = row.frames * row.channels;
  if (row.interleaved || row.channels == 1) {
    EXPECT_EQ(channel(b, 0, used), numbered(1, used));
  } else {
    // Without interleaving the waiting samples are split into consecutive blocks, one per channel:
    // channel 0 gets samples 1 to 2400 and channel 1 gets 2401 to 4800.
    EXPECT_EQ(channel(b, 0, row.frames), numbered(1, row.frames));
    EXPECT_EQ(channel(b, 1, row.frames), numbered(1 + row.frames, row.frames));
  }
  // The numbered samples rise, so the peak is the last one used. For stereo that is 4800 / 8192;
  // the sample left over must not count yet.
  const float loudest = static_cast<float>(used) / 8192.0f;
  EXPECT_EQ(tap->level(), loudest);
  EXPECT_EQ(delivered[0].levelAtCall, loudest);  // set before the callback runs

  // The remainder waits for the next tick and leads the next buffer.
  ASSERT_EQ(taps().feedSamples(numbered(4802, row.channels)), 1u);
  tap->pump();
  ASSERT_EQ(delivered.size(), 2u);
  // One more sample per channel arrives, so stereo has 1 + 2 = 3 waiting and makes one frame, and
  // mono has 0 + 1 and makes one as well.
  const std::int64_t next = (row.left + row.channels) / row.channels;
  EXPECT_EQ(delivered[1].buffer->frameLength(), next);
  // The next buffer has to begin right after the last sample used, which for stereo is the
  // leftover sample 4801.
  EXPECT_EQ(channel(*delivered[1].buffer, 0, 1)[0], numbered(used + 1, 1)[0]);
}

INSTANTIATE_TEST_SUITE_P(Rows, Drain,
                         ::testing::Values(DrainRow{"Mono", 1, true, 4801, 0},
                                           DrainRow{"StereoInterleaved", 2, true, 2400, 1},
                                           DrainRow{"StereoNonInterleaved", 2, false, 2400, 1}),
                         [](const auto& row) { return row.param.name; });

TEST_F(ProcessTapTest, IOProcedureSkipsNullBuffersAndCountsWholeSamples) {
  auto tap = makeTap();
  ASSERT_EQ(tap->start({1}), std::nullopt);
  // The third value must not turn up in the result, because the buffer below is given only ten of
  // its twelve bytes.
  const float first[] = {0.1f, 0.2f, 0.3f};
  const float second[] = {0.4f, 0.5f};
  // Each entry gives channels, size in bytes and data. The null entry is skipped despite its 400
  // bytes, and the other two add two whole samples each, which makes the four expected below.
  ASSERT_EQ(taps().feed({{1, 400, nullptr},
                         {1, 10, first},  // 2.5 samples: the half is not stored
                         {1, 8, second}}),
            1u);
  tap->pump();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(channel(*delivered[0].buffer, 0, 4), (std::vector<float>{0.1f, 0.2f, 0.4f, 0.5f}));
  EXPECT_EQ(delivered[0].buffer->frameLength(), 4u);
}

TEST_F(ProcessTapTest, TicksWithoutAWholeFrameDeliverNothingAndKeepTheLevel) {
  taps().setFormat(StreamDescription::float32(48000, 2, true));
  auto tap = makeTap();
  tap->pump();  // before start: no format yet
  EXPECT_TRUE(delivered.empty());
  ASSERT_EQ(tap->start({1}), std::nullopt);

  // Exactly one stereo frame; its level is the larger magnitude, 0.5.
  taps().feedSamples({0.5f, -0.25f});
  tap->pump();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(tap->level(), 0.5f);

  tap->pump();  // empty ring
  // Louder than the current level, so reading it too early would show up as a change from 0.5. As
  // half a frame it has to wait.
  taps().feedSamples({0.9f});
  tap->pump();  // half a frame
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(tap->level(), 0.5f);
}

// What the device wrote after the last tick is the end of the stream: stop()
// hands it on once the device is quiet, and nothing comes after.
TEST_F(ProcessTapTest, StopDeliversWhatArrivedSinceTheLastTickAndNothingAfter) {
  auto tap = makeTap();
  ASSERT_EQ(tap->start({1}), std::nullopt);
  taps().feedSamples(numbered(1, 480));
  // Empties the ring, so that what follows is only what arrived after the last tick.
  tap->pump();
  taps().feedSamples(numbered(481, 480));
  taps().feedSamples(numbered(961, 7));
  tap->stop();
  // The two later writes, 480 and 7 samples, come out joined in one buffer of 487.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(channel(*delivered[1].buffer, 0, 487), numbered(481, 487));
  EXPECT_EQ(delivered[1].buffer->frameLength(), 487u);
  // The level is set before the callback for this last buffer too, and is that of its last sample,
  // number 967.
  EXPECT_EQ(delivered[1].levelAtCall, 967.0f / 8192.0f);

  // The IO procedure is gone, so the device finds no one to hand the samples to.
  EXPECT_EQ(taps().feedSamples({0.75f}), 0u);
  // A tick already on its way when stop() came finds nothing left.
  tap->pump();
  tap->stop();
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_EQ(taps().journal(), concat(kStarted, kTornDown));
}

// advance() awaits each firing on the tap's queue, so what the callback
// wrote is there to read once it returns.
TEST_F(ProcessTapTest, TheTimerDrainsEveryIntervalOnTheTapsQueue) {
  // Filled on the tap's queue and read here without a lock, which holds only because advance()
  // waits for the callback to finish.
  std::vector<float> received;
  std::vector<std::thread::id> threads;
  auto tap = ProcessTap::make(simulated, [&](BufferRef b) {
    threads.push_back(std::this_thread::get_id());
    const float* p = b->floatChannelData()[0];
    received.insert(received.end(), p, p + b->frameLength());
  });
  ASSERT_EQ(tap->start({1}), std::nullopt);
  const auto first = numbered(1, 480);
  taps().feedSamples(first);  // on this thread, standing in for the audio thread
  // Stops one nanosecond short of the interval, so the next step shows that the drain comes
  // exactly on time and not before.
  world->clock->advance(ProcessTap::kDrainInterval - 1ns);
  EXPECT_TRUE(received.empty());
  world->clock->advance(1ns);
  EXPECT_EQ(received, first);

  const auto second = numbered(481, 960);
  taps().feedSamples(second);
  // The timer repeats: a second full interval brings the second buffer without another start.
  world->clock->advance(ProcessTap::kDrainInterval);
  ASSERT_EQ(threads.size(), 2u);
  // The callback must run on another thread than the one that feeds samples and moves the clock.
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(received.size(), first.size() + second.size());

  tap->stop();
  world->clock->advance(1s);
  // Still two: the ring was empty when stop() came, so there was no last buffer to deliver, and
  // the stopped timer does not fire again.
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(world->clock->pending(), 0u);
}

// --- Refused streams ---------------------------------------------------------

TEST_F(ProcessTapTest, ARefusedStreamIsPassedOnWhileTheTapRunsOnly) {
  std::vector<std::int32_t> faults;  // told on the test's thread by the simulation
  auto tap = ProcessTap::make(simulated, [](BufferRef) {}, [&](std::int32_t code) { faults.push_back(code); });
  // The result is the number of listeners told, so zero means that the tap does not listen before
  // start().
  EXPECT_EQ(taps().refuseStream(7), 0u);  // nothing runs yet
  ASSERT_EQ(tap->start({41}), std::nullopt);
  EXPECT_EQ(taps().refuseStream(0x21737472), 1u);
  // The code reaches the callback as it was given.
  EXPECT_EQ(faults, std::vector<std::int32_t>{0x21737472});
  // The rest of the capture goes on.
  taps().feedSamples({0.5f, -0.25f});
  // A refused stream does not end the capture: samples are still stored and drained, and the level
  // still follows them.
  tap->pump();
  EXPECT_FLOAT_EQ(tap->level(), 0.5f);
  tap->stop();
  // stop() ends the listening as well, so code 9 is told to no one and the list of faults stays as
  // it was.
  EXPECT_EQ(taps().refuseStream(9), 0u);
  EXPECT_EQ(faults, std::vector<std::int32_t>{0x21737472});
}

}  // namespace
}  // namespace ostrel
