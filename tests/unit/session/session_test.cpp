// A session's start and stop on the simulated platform: every way a start
// fails (with the events before it and the stop that follows), the started
// event, and the order in which stop tears things down.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/wire.hpp"
#include "rig.hpp"
#include "session/session.hpp"

namespace ostrel::test {
namespace {

using Call = platform::sim::Taps::Call;
using platform::Error;
using platform::kDomain;

// Events are compared as whole objects, so a key too many fails a test as surely as a missing one.
// An `installed` event therefore has no `locale`, unlike the `unsupported` one below.
const Json kInstalled = {{"ev", "assets"}, {"status", "installed"}};
// The 0 matches what `timeless` leaves in place of the real seconds.
const Json kStopped = {{"ev", "stopped"}, {"seconds", 0}};
const char* const kPermission =
    "Could not tap the app's audio. Allow System Audio Recording for Ostrel in System Settings "
    "\u2192 Privacy & Security.";
// No `mode` is given, which makes this a meeting. The pid is the rig's app, so its helper process
// is tapped along with it.
const std::string kStartApp = R"({"cmd":"start","locale":"en_US","pid":501})";

// `code` is added when the optional holds a value, even 0. Without one the key is left out
// altogether, because an event with a null `code` would not compare equal to an event lacking it.
Json error(const std::string& where, const std::string& message, std::optional<std::int32_t> code = {}) {
  Json e = {{"ev", "error"}, {"where", where}, {"message", message}};
  if (code) e["code"] = *code;
  return e;
}

// One way for a start to fail: `script` breaks the simulated world, `line` is the command then
// sent, and the rest is what must be seen afterwards.
struct FailureRow {
  const char* name;
  std::function<void(World&)> script;
  std::string line;
  std::vector<Json> events;  // up to and including the dispatcher's stopped
  std::size_t micStarts;     // engine starts the session attempted
};

TEST(SessionStart, EachFailureIsReportedAndFollowedByStopped) {
  // The rows follow the order in which a start brings things up: model, mic track, microphone,
  // processes, sys track, tap. `micStarts` turns from 0 to 1 at the row where the engine itself
  // fails, since a refused attempt is counted too, and stays 1 for the later stages. Script 0
  // belongs to the mic track and script 1 to the system track, in the order the session creates
  // them.
  const FailureRow rows[] = {
      {"model unsupported",
       [](World& w) { w.speech->setAssets({.status = platform::AssetStatus::unsupported}); },
       kStartApp,
       {{{"ev", "assets"}, {"locale", "en_US"}, {"status", "unsupported"}}, kStopped},
       0},
      {"mic track does not start",
       [](World& w) { w.speech->setScript(0, {.startFailure = Error{kDomain, 3, "No analyser"}}); },
       kStartApp,
       {kInstalled, error("speech", "mic analyser: No analyser"), kStopped},
       0},
      {"no input device", [](World& w) { w.input->setFormat(AudioFormat{}); }, kStartApp,
       {kInstalled, error("mic", "No microphone input format"), kStopped}, 0},
      {"input engine does not start",
       [](World& w) { w.input->failStart(Error{kDomain, 9, "The input device is busy"}); },
       kStartApp,
       {kInstalled, error("mic", "The input device is busy"), kStopped},
       1},
      {"meeting without processes", [](World&) {}, R"({"cmd":"start","locale":"en_US","pid":999})",
       {kInstalled, error("tap", "No audio process to tap"), kStopped}, 1},
      {"sys track does not start",
       [](World& w) { w.speech->setScript(1, {.startFailure = Error{kDomain, 3, "No analyser"}}); },
       kStartApp,
       {kInstalled, error("speech", "system analyser: No analyser"), kStopped},
       1},
      {"tap refused", [](World& w) { w.taps->fail(Call::createProcessTap, 0x77686f3f); }, kStartApp,
       {kInstalled, error("tap", kPermission, 0x77686f3f), kStopped}, 1},
      {"tap format", [](World& w) { w.taps->fail(Call::tapFormat, -50); }, kStartApp,
       {kInstalled, error("tap", "Audio capture failed at tap-format", -50), kStopped}, 1},
      {"aggregate", [](World& w) { w.taps->fail(Call::createAggregateDevice, 1852797029); }, kStartApp,
       {kInstalled, error("tap", "Audio capture failed at aggregate", 1852797029), kStopped}, 1},
      {"io procedure", [](World& w) { w.taps->fail(Call::createIOProc, 7); }, kStartApp,
       {kInstalled, error("tap", "Audio capture failed at ioproc", 7), kStopped}, 1},
      {"device start", [](World& w) { w.taps->fail(Call::startDevice, -10851); }, kStartApp,
       {kInstalled, error("tap", "Audio capture failed at start", -10851), kStopped}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row keeps one scripted failure from reaching the next.
    Rig rig;
    // The failure must be in place before the command is sent, or the start could get past the
    // stage it is meant to fail at.
    row.script(*rig.world);
    rig.send(row.line);
    // No stop has been sent yet: this `stopped` follows from the failure alone.
    ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
    // Nothing is left to a failed session: the next stop finds none.
    rig.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(rig.wire.waitForEvents("stopped", 2));

    std::vector<Json> events;
    // These are the unfiltered events, so a stray `level` from a failed session would also upset
    // the comparison.
    for (auto& e : rig.wire.events()) events.push_back(timeless(e));
    // The extra event is the `stopped` that answers the explicit stop. Asserting the size first
    // also guarantees that `end() - 1` below is valid.
    ASSERT_EQ(events.size(), row.events.size() + 1);
    EXPECT_EQ(std::vector<Json>(events.begin(), events.end() - 1), row.events);
    // Checked on the raw line, before `timeless` could hide a value: a stop that finds no session
    // reports exactly 0 seconds.
    EXPECT_EQ(rig.wire.lines().back(), R"({"ev":"stopped","seconds":0})");

    // Whatever came up was torn down again.
    EXPECT_EQ(rig.world->input->records().startCalls, row.micStarts);
    rig.expectNothingCaptures();
  }
}

TEST(SessionStart, MeetingStartedNamesTheTappedProcessesAndFormat) {
  Rig rig;
  rig.send(kStartApp);
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));

  const auto lines = rig.wire.lines();
  // The line is matched as text, so key order and spacing count as well. The helper is listed as
  // `Meet` although the rig launched an app for pid 501 alone, so its name comes from the app it
  // belongs to.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"echoCancel":true,"ev":"started","mode":"meeting","sysFormat":"48000 Hz, 1 ch",)"
                      R"("tapped":["Meet#501 com.example.meet","Meet#502 com.example.meet.helper"],)"
                      R"("voiceProcessing":false})"),
            lines.end());
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"started", "stopped"}));
  const auto taps = rig.world->taps->tapDescriptions();
  // Both processes share a single tap; there is not one for each.
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].processes, (std::vector<platform::ObjectID>{kAppObject, kHelperObject}));
}

// However long `started` takes to build (its catalogue read waits on the
// sound server here), no `level` comes before it.
TEST(SessionRun, StartedComesBeforeTheFirstLevel) {
  Rig rig;
  // With `holdAfter` at 1, the first read of the catalogue passes and the second, made while
  // `started` is being built, blocks.
  platform::sim::Catalogue::ListScript slow;
  slow.hold = true;
  slow.holdAfter = 1;  // the start's own lookup of the app goes through
  rig.world->catalogue->script(slow);
  rig.send(kStartApp);
  // Once the second read has begun, the session is known to be stuck before `started`, so the
  // clock can be advanced without a race.
  ASSERT_TRUE(rig.world->catalogue->waitForListReads(2));
  // A meter running already would write four levels meanwhile.
  rig.clock().advance(4 * Session::kMeterInterval);
  EXPECT_TRUE(rig.wire.events("level").empty());
  // An empty script lifts the hold and lets `started` be finished.
  rig.world->catalogue->script({});
  // The meter's timer has to be armed before the clock moves; time advanced earlier would not
  // count towards its first interval.
  ASSERT_TRUE(rig.awaitMetering());
  rig.clock().advance(Session::kMeterInterval);
  ASSERT_EQ(rig.wire.events("level").size(), 1u);
  const auto lines = rig.wire.lines();
  const auto started = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return Json::parse(l)["ev"] == "started";
  });
  const auto level = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return Json::parse(l)["ev"] == "level";
  });
  // Both searches are known to have found something, `started` through `awaitMetering` and `level`
  // through the size check, so this compares real positions and not an end iterator.
  EXPECT_LT(started - lines.begin(), level - lines.begin());
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
}

TEST(SessionRun, AStreamTheSystemRefusesIsReportedAndCaptureGoesOn) {
  Rig rig;
  rig.send(kStartApp);
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  // The return value is the number of listeners the refusal reached: here the one running session.
  EXPECT_EQ(rig.world->taps->refuseStream(0x21737472), 1u);
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
  std::vector<Json> events;
  for (const auto& e : rig.events()) events.push_back(timeless(e));
  // In order: `assets`, `started`, the refusal and `stopped`. The refusal adds an error but does
  // not end the session, which runs on until the stop command.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["ev"], "started");
  EXPECT_EQ(events[2], error("tap", "Audio capture failed for one of the app's streams", 0x21737472));
  EXPECT_EQ(events[3], kStopped);
  // Once the session has stopped, a late refusal reaches nobody.
  EXPECT_EQ(rig.world->taps->refuseStream(0x21737472), 0u);
}

TEST(SessionStart, OtherModesCaptureTheMicrophoneAlone) {
  // The mode is compared exactly, so both `""` and `Meeting` with a capital count as other modes.
  // The pid and bundle are then ignored, and the mode is echoed in `started` as it was given.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"cmd":"start","mode":"mic","pid":501,"bundle":"com.example.meet"})", "mic"},
      {R"({"cmd":"start","mode":"","pid":501})", ""},
      {R"({"cmd":"start","mode":"Meeting","bundle":"com.example.meet"})", "Meeting"},
  };
  for (const auto& [line, mode] : rows) {
    SCOPED_TRACE(line);
    Rig rig;
    rig.send(line);
    // With no tap running, this waits for one pending timer, the meter's own.
    ASSERT_TRUE(rig.awaitMetering());
    rig.clock().advance(Session::kMeterInterval);
    ASSERT_EQ(rig.wire.events("level").size(), 1u);
    rig.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(rig.wire.waitForEvents("stopped"));

    const auto events = rig.events();
    ASSERT_EQ(events.size(), 3u);
    // Comparing the whole object also shows that `tapped`, `sysFormat` and `echoCancel` are
    // absent.
    EXPECT_EQ(events[1], Json({{"ev", "started"}, {"mode", mode}, {"voiceProcessing", false}}));
    // An empty journal is stricter than having no live tap: it rules out one that was made and
    // taken down again.
    EXPECT_EQ(rig.world->taps->journal(), std::vector<std::string>{});
    std::size_t tracks = 0;
    // Probes are transcribers too but carry no track, so they are left out of the count.
    for (const auto& t : rig.world->speech->transcribers()) tracks += t.probe ? 0 : 1;
    EXPECT_EQ(tracks, 1u);
    for (const auto& level : rig.wire.events("level")) EXPECT_EQ(level["sys"], 0.0) << level;
  }
}

// A `mode` that is not a string is treated as if it were missing, whereas the empty string above
// is kept as a mode of its own.
TEST(SessionStart, ModeOfAnotherTypeIsAMeeting) {
  Rig rig;
  rig.send(R"({"cmd":"start","mode":5,"pid":501})");
  ASSERT_TRUE(rig.wire.waitForEvents("started"));
  rig.send(R"({"cmd":"stop"})");
  ASSERT_TRUE(rig.wire.waitForEvents("stopped"));
  const auto started = rig.wire.events("started").at(0);
  EXPECT_EQ(started["mode"], "meeting");
  EXPECT_EQ(started["tapped"].size(), 2u);
  EXPECT_EQ(rig.world->taps->tapDescriptions().size(), 1u);
}

// Runs sessions directly, without the dispatcher. `start` and `stop` are then plain calls on the
// test's thread, and their events can be read without waiting as soon as `stop` returns. Sessions
// of one test share the rig, so changes to the world carry over from one to the next.
class SessionWithRig : public ::testing::Test {
 protected:
  // Runs a meeting session on `processes` directly, start to stop, and
  // returns its started event (null when there was none).
  Json startedOn(const std::vector<platform::ObjectID>& processes) {
    // Tests call this more than once; without the clear, `started[0]` would still be the event of
    // the first run.
    rig.wire.clear();
    auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(session->start(processes, "en_US"));
    session->stop();
    auto started = rig.wire.events("started");
    return started.empty() ? Json() : started[0];
  }
  Rig rig;
};

TEST_F(SessionWithRig, TappedListFollowsTheGivenIDs) {
  rig.world->catalogue->add({.id = 13, .pid = 503, .bundle = "", .output = 1});
  rig.world->apps->launch({.pid = 503, .bundle = "", .name = "Plain"});
  rig.world->catalogue->add({.id = 14, .pid = 504, .output = 1});  // no bundle, no name
  rig.world->catalogue->add({.id = 15, .pid = -7, .bundle = "org.example.neg", .output = 1});
  rig.world->apps->launch({.pid = -7, .bundle = "org.example.neg", .name = "Neg"});

  // Seven IDs give six entries: 99 is not in the catalogue and is dropped, while the repeated app
  // is listed twice and the order is kept. An empty bundle and one not given both leave off the
  // trailing part, as in `Plain#503` and `#504`.
  const Json started = startedOn({kHelperObject, 99, kAppObject, kAppObject, 13, 14, 15});
  EXPECT_EQ(started["tapped"], Json({"Meet#502 com.example.meet.helper", "Meet#501 com.example.meet",
                                     "Meet#501 com.example.meet", "Plain#503", "#504",
                                     "Neg#-7 org.example.neg"}));
  // Only IDs missing from the catalogue: an empty list, still present.
  const Json none = startedOn({98, 99});
  ASSERT_TRUE(none.contains("tapped"));
  EXPECT_EQ(none["tapped"], Json::array());
}

TEST_F(SessionWithRig, SysFormatShowsWholeHertzAndChannels) {
  const std::pair<StreamDescription, std::string> rows[] = {
      {StreamDescription::float32(44100.9, 1, true), "44100 Hz, 1 ch"},
      {StreamDescription::float32(48000, 2, false), "48000 Hz, 2 ch"},
      {StreamDescription::float32(16000, 1, false), "16000 Hz, 1 ch"},
  };
  for (const auto& [format, text] : rows) {
    SCOPED_TRACE(text);
    // Has to precede the session, which takes up the tap's format while starting.
    rig.world->taps->setFormat(format);
    EXPECT_EQ(startedOn({kAppObject})["sysFormat"], text);
  }
}

// The seconds of `stopped` are the session's time on the platform's clock,
// from its construction (start-up included) to the end of its stop.
TEST_F(SessionWithRig, StoppedCountsTheSessionsTimeOnThePlatformClock) {
  using namespace std::chrono_literals;
  // 1499 ms and 1500 ms lie on either side of the rounding step, giving 1 and 2.
  const std::pair<platform::Clock::Duration, Json> rows[] = {
      {0ms, 0}, {1499ms, 1}, {1500ms, 2}, {61s, 61}, {3600s, 3600},
  };
  for (const auto& [elapsed, seconds] : rows) {
    SCOPED_TRACE(elapsed.count());
    rig.wire.clear();
    auto session = std::make_shared<Session>(rig.simulated, "mic", rig.wire.sink());
    // Half of the time passes before `start` and half after it, so leaving out either part shows.
    // For 1500 ms, counting from `start` would see 750 ms and report 1 instead of 2.
    rig.clock().advance(elapsed / 2);
    ASSERT_TRUE(session->start({}, "en_US"));
    // Taking the remainder, not a second half, keeps the sum exact if the division rounded down.
    rig.clock().advance(elapsed - elapsed / 2);
    session->stop();
    ASSERT_EQ(rig.wire.events("stopped").size(), 1u);
    EXPECT_EQ(rig.wire.events("stopped")[0]["seconds"], seconds);
  }
}

TEST(SessionPure, SysFormatTextTruncatesTheRate) {
  EXPECT_EQ(formatText(AudioFormat{44100.9, 1}), "44100 Hz, 1 ch");
  // Rounding would give 48000 here; cutting off the fraction gives 47999.
  EXPECT_EQ(formatText(AudioFormat{47999.999, 2}), "47999 Hz, 2 ch");
}

TEST(SessionPure, SecondsRoundHalvesAwayFromZero) {
  using namespace std::chrono;
  // 2.5 and 3599.5 are exact in binary, so they are still true halves after the conversion to
  // nanoseconds. For -0.4 the expected text is `0`: std::round alone yields negative zero, whose
  // sign must not reach the output.
  const std::pair<duration<double>, std::string> rows[] = {
      {duration<double>(2.5), "3"},   {duration<double>(2.49), "2"}, {duration<double>(-2.5), "-3"},
      {duration<double>(0.49), "0"},  {duration<double>(0), "0"},    {duration<double>(-0.4), "0"},
      {duration<double>(3599.5), "3600"},
  };
  for (const auto& [elapsed, text] : rows) {
    SCOPED_TRACE(elapsed.count());
    const double seconds = roundedSeconds(duration_cast<nanoseconds>(elapsed));
    // Compared as serialized text, because whole seconds must be written as `3` and not `3.0`, a
    // difference that comparing numbers would miss.
    EXPECT_EQ(Wire::serialize({{"seconds", seconds}}), R"({"seconds":)" + text + "}");
  }
}

// Each event with what the simulated world looked like at the moment it was
// written (components write on the thread that does the work).
class ProbedWire : public EventSink {
 public:
  struct Entry {
    Json event;
    bool micRunning;
    std::size_t tapsRunning;
  };

  explicit ProbedWire(std::shared_ptr<World> world) : world_(std::move(world)) {}

  void emit(const Event& event) override {
    // The world is sampled inside the call, on the writing thread, so the entry shows the state at
    // the time of writing. It is done before the lock is taken, so the mutex guards nothing but
    // the list.
    Entry entry{event, world_->input->running(), world_->taps->startedProcs()};
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }

  // Returns a copy, so a test can walk the entries without holding the lock.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t levels() const {
    std::lock_guard lock(mutex_);
    return std::size_t(std::count_if(entries_.begin(), entries_.end(),
                                     [](const Entry& e) { return e.event["ev"] == "level"; }));
  }

 private:
  std::shared_ptr<World> world_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

TEST_F(SessionWithRig, StopEndsCaptureBeforeTheTracksAndTheMicTrackFirst) {
  platform::sim::SpeechScript mic, sys;
  // `kAtEnd` holds the result back until the track's input ends, so the `line` event it causes
  // marks when that track was finished.
  mic.results = {{.afterFrames = platform::sim::ScriptedResult::kAtEnd, .text = "mic end", .isFinal = true}};
  sys.results = {{.afterFrames = platform::sim::ScriptedResult::kAtEnd, .text = "sys end", .isFinal = true}};
  rig.world->speech->setScript(0, mic);
  rig.world->speech->setScript(1, sys);

  auto wire = std::make_shared<ProbedWire>(rig.world);
  auto session = std::make_shared<Session>(rig.simulated, "meeting", wire);
  ASSERT_TRUE(session->start({kAppObject}, "en_US"));
  rig.clock().advance(3 * Session::kMeterInterval);
  // `start` has already armed the meter when it returns, so three intervals give three levels.
  // They also ensure that the level check in the loop below has something to examine.
  ASSERT_EQ(wire->levels(), 3u);
  session->stop();

  std::vector<std::string> order;
  for (const auto& e : wire->entries()) {
    const std::string ev = e.event["ev"];
    if (ev == "level") {
      // The meter never outlives the capture it reads.
      EXPECT_TRUE(e.micRunning && e.tapsRunning == 1) << "a level after the capture stopped";
      continue;
    }
    if (ev == "line") {
      // Each track finishes only once both sources are quiet.
      EXPECT_FALSE(e.micRunning) << e.event;
      // Stopping the microphone is not enough: a `line` from either track requires the tap's IO
      // procedure to have stopped too.
      EXPECT_EQ(e.tapsRunning, 0u) << e.event;
      order.push_back(e.event["track"]);
    } else {
      order.push_back(ev);
    }
  }
  // `mic` and `sys` are the tracks of the two `line` events, and the other names are event types.
  // Levels were skipped in the loop.
  EXPECT_EQ(order, (std::vector<std::string>{"assets", "started", "mic", "sys", "stopped"}));
  EXPECT_EQ(rig.world->speech->finalizations(), 2u);
  rig.expectNothingCaptures();
}

// Everything captured before the stop reaches the analyzers: the frames the
// tap's ring still held, the microphone engine's partly filled buffer, and
// what each resampler held back (48 kHz in, 16 kHz to the analyzers).
TEST_F(SessionWithRig, StopHandsEveryCapturedFrameToTheAnalyzers) {
  const AudioFormat target{16000, 1, SampleType::float32, false};
  // Set before the start so that both tracks are built for 16 kHz and each source has to pass
  // through a resampler.
  rig.world->speech->setPreferredFormat(target);
  auto session = std::make_shared<Session>(rig.simulated, "meeting", rig.wire.sink());
  ASSERT_TRUE(session->start({kAppObject}, "en_US"));

  std::vector<float> tone(480);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * float(std::sin(0.05 * double(i)));
  // 30 cycles of 480 frames make 14400 frames, or 300 ms at 48 kHz.
  for (int cycle = 0; cycle < 30; ++cycle) ASSERT_EQ(rig.world->taps->feedSamples(tone), 1u);
  ASSERT_EQ(rig.world->input->deliver(monoBuffer(std::vector<float>(4096, 0.125f))), 1u);
  // Unlike `deliver`, `capture` leaves these 704 frames in the engine's unfinished buffer, so it
  // is up to `stop` to hand them on.
  ASSERT_EQ(rig.world->input->capture(monoBuffer(std::vector<float>(704, 0.125f))), 1u);
  session->stop();

  std::int64_t frames[2] = {0, 0};
  for (const auto& input : rig.world->speech->received()) {
    EXPECT_EQ(input.format, target);
    // Summed per analyzer, because the number of buffers the frames are split into does not matter
    // here.
    frames[input.analyzer] += input.frames;
  }
  // Both totals divide evenly by the 48-to-16 kHz ratio of 3, 4800 to 1600 and 14400 to 4800, so
  // the counts must match exactly, with no allowance for rounding.
  EXPECT_EQ(frames[0], (4096 + 704) / 3);  // "mic"
  EXPECT_EQ(frames[1], 30 * 480 / 3);      // "sys"
  rig.expectNothingCaptures();
}

}  // namespace
}  // namespace ostrel::test
