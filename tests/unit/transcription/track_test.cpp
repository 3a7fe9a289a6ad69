#include "transcription/track.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/converter.hpp"
#include "platform/guard.hpp"
#include "sim_speech.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;
using platform::MediaTime;
using platform::sim::ScriptedResult;
using platform::sim::SpeechScript;

const AudioFormat kTarget = format(16000, 1);

MediaTime at(std::int64_t value, std::int32_t timescale) {
  return MediaTime::make(value, timescale);
}

ScriptedResult result(std::string text, MediaTime start = {}, bool isFinal = false,
                      std::int64_t afterFrames = 0) {
  return ScriptedResult{afterFrames, std::move(text), {start, MediaTime::make(1, 1)}, isFinal};
}

json line(const char* track, const char* text, double t, bool isFinal) {
  return json{{"ev", "line"}, {"final", isFinal}, {"t", t}, {"text", text}, {"track", track}};
}

// Text of the `line` events of `track`, in order.
std::vector<std::string> texts(const EventCapture& wire, const std::string& track) {
  std::vector<std::string> out;
  for (const auto& e : wire.events("line"))
    if (e["track"] == track) out.push_back(e["text"]);
  return out;
}

using TrackTest = SimSpeechTest;

TEST_F(TrackTest, ConfiguresItsTranscriber) {
  Track track(*simulated_, "mic", "fr-FR", wire_.sink());
  const auto made = engine().transcribers();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].locale, "fr-FR");
  EXPECT_FALSE(made[0].probe);
  EXPECT_TRUE(made[0].options.volatileResults && made[0].options.fastResults &&
              made[0].options.audioTimeRange);
}

// Text is trimmed of white space and line breaks (Unicode ones too) and
// skipped when nothing is left; a valid start time is rounded to hundredths,
// halves away from zero.
TEST_F(TrackTest, WritesOneTrimmedTimedLinePerResult) {
  struct Row {
    ScriptedResult in;
    std::optional<json> out;
  };
  const Row rows[] = {
      {result(" hello \n", at(123456, 10000), true), line("mic", "hello", 12.35, true)},
      {result("\t\u00a0word\u2028", at(4, 1000)), line("mic", "word", 0, false)},
      {result(" \r\n\u3000\n"), std::nullopt},
      {result(""), std::nullopt},
      {result("\u0085 a  b \u2029", at(5, 2), true), line("mic", "a  b", 2.5, true)},
      {result("half", at(5, 1000)), line("mic", "half", 0.01, false)},
      {result("negative half", at(-5, 1000)), line("mic", "negative half", -0.01, false)},
      {result("\u200bzero width is not space", at(0, 1)),
       line("mic", "\u200bzero width is not space", 0, false)},
  };
  SpeechScript script;
  std::vector<json> expected;
  for (const Row& r : rows) {
    script.results.push_back(r.in);
    if (r.out) expected.push_back(*r.out);
  }
  engine().setScript(script);
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  track.push(silence(format(16000, 1), 160));
  track.finish();
  EXPECT_EQ(wire_.events(), expected);
}

// Without a usable start time the line is timed by the platform's clock
// since the track was made.
TEST_F(TrackTest, TimesResultsWithoutAStartByTheTimeSinceTheTrackWasMade) {
  MediaTime indefinite = at(7, 1);
  indefinite.flags |= MediaTime::kIndefinite;
  MediaTime infinite = at(7, 1);
  infinite.flags |= MediaTime::kPositiveInfinity;
  const MediaTime starts[] = {MediaTime{}, MediaTime{5, 0, 0}, indefinite, infinite};
  SpeechScript script;
  for (const MediaTime& s : starts) script.results.push_back(result("words", s));
  engine().setScript(script);

  clock().advance(std::chrono::seconds(40));  // before the track: not counted
  Track track(*simulated_, "sys", "en-US", wire_.sink());
  clock().advance(std::chrono::milliseconds(1250));
  ASSERT_FALSE(track.start());
  track.push(silence(format(16000, 1), 160));
  track.finish();

  const auto lines = wire_.events("line");
  ASSERT_EQ(lines.size(), std::size(starts));
  for (const auto& l : lines) EXPECT_EQ(l["t"], 1.25) << l;
}

// A result that arrives after the track is gone has no clock to go by.
// Releasing a track without finish() neither hangs nor loses the reader.
TEST_F(TrackTest, TimesResultsAfterTheTrackIsGoneAtZero) {
  SpeechScript script;
  script.results.push_back(result("late", MediaTime{}, true, ScriptedResult::kAtEnd));
  engine().setScript(script);
  auto track = std::make_shared<Track>(*simulated_, "mic", "en-US", wire_.sink());
  clock().advance(std::chrono::milliseconds(150));
  ASSERT_FALSE(track->start());
  track->push(silence(format(16000, 1), 160));
  track.reset();
  ASSERT_TRUE(wire_.waitForEvents("line"));
  EXPECT_EQ(wire_.events(), std::vector<json>{line("mic", "late", 0, true)});
}

// Unconverted buffers are stamped with their own whole sample rate as the
// timescale, at contiguous positions of the stream.
TEST_F(TrackTest, StampsBuffersAtTheirPositionInTheStream) {
  for (double rate : {16000.0, 44100.0, 48000.75}) {
    world_->speech = std::make_shared<platform::sim::SpeechEngine>();
    simulated_ = platform::sim::makePlatform(world_);
    Track track(*simulated_, "mic", "en-US", wire_.sink());
    ASSERT_FALSE(track.start());
    for (std::uint32_t frames : {176u, 160u, 160u}) track.push(silence(format(rate, 1), frames));
    EXPECT_EQ(track.fed(), 496);
    track.finish();
    const auto got = engine().received();
    ASSERT_EQ(got.size(), 3u);
    const std::int64_t values[] = {0, 176, 336};
    const auto timescale = std::int32_t(rate);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(got[i].start.isNumeric());
      EXPECT_EQ(got[i].start.value, values[i]);
      EXPECT_EQ(got[i].start.timescale, timescale);
      EXPECT_DOUBLE_EQ(got[i].start.seconds(), double(values[i]) / timescale);
    }
  }
}

// A buffer is queued itself, neither copied nor converted, when there is no
// target yet, when the analyzer names none, or when it is in the target
// format already.
TEST_F(TrackTest, QueuesBuffersItNeedNotConvert) {
  struct Row {
    const char* name;
    std::optional<AudioFormat> preferred;
    bool pushBeforeStart;
    AudioFormat buffer;
  };
  const Row rows[] = {
      {"before start", kTarget, true, format(48000, 2)},
      {"no preferred format", std::nullopt, false, format(48000, 2)},
      {"already in the target format", kTarget, false, kTarget},
  };
  for (const Row& r : rows) {
    world_->speech = std::make_shared<platform::sim::SpeechEngine>();
    simulated_ = platform::sim::makePlatform(world_);
    engine().setPreferredFormat(r.preferred);
    Track track(*simulated_, "mic", "en-US", wire_.sink());
    BufferRef buffer = silence(r.buffer, 480);
    if (r.pushBeforeStart) track.push(buffer);
    ASSERT_FALSE(track.start());
    if (!r.pushBeforeStart) track.push(buffer);
    track.finish();
    const auto got = engine().received();
    ASSERT_EQ(got.size(), 1u) << r.name;
    EXPECT_EQ(got[0].buffer, buffer) << r.name;
    EXPECT_EQ(got[0].start.timescale, std::int32_t(r.buffer.sampleRate)) << r.name;
  }
}

// One converter per input format: buffers in a row in one format continue
// one resampling stream; a new format starts a fresh converter, and so does
// the old format when it comes back.
TEST_F(TrackTest, ReusesItsConverterPerInputFormat) {
  engine().setPreferredFormat(kTarget);
  const AudioFormat a = format(48000, 2, SampleType::float32, true), b = format(44100, 1);
  auto toneAt = [](double rate, std::uint32_t offset) {
    return [=](std::uint32_t i, std::uint32_t) {
      return 0.5 * std::sin(0.1 * double(offset + i) * 48000 / rate);
    };
  };
  const BufferRef pushed[] = {
      makeBuffer(a, 4800, toneAt(48000, 0)), makeBuffer(a, 4800, toneAt(48000, 4800)),
      makeBuffer(b, 4411, toneAt(44100, 0)), makeBuffer(a, 4800, toneAt(48000, 9600))};

  // What the track should queue: the first two from one converter, the
  // others each from a fresh one; each converter's held-back tail follows
  // its last buffer, when the next format replaces it or the input ends.
  std::vector<std::vector<float>> expected;
  auto convert = [&](platform::Converter& c, const BufferRef& in) {
    BufferRef out = PCMBuffer::make(kTarget, 4096);
    EXPECT_FALSE(c.convert(*in, *out));
    expected.push_back(samples(*out));
  };
  auto flush = [&](platform::Converter& c) {
    BufferRef out = PCMBuffer::make(kTarget, 4096);
    EXPECT_FALSE(c.flush(*out));
    ASSERT_GT(out->frameLength(), 0u);
    expected.push_back(samples(*out));
  };
  auto first = platform::makeConverter(a, kTarget);
  convert(*first, pushed[0]);
  convert(*first, pushed[1]);
  flush(*first);
  auto second = platform::makeConverter(b, kTarget);
  convert(*second, pushed[2]);
  flush(*second);
  auto third = platform::makeConverter(a, kTarget);
  convert(*third, pushed[3]);
  flush(*third);

  Track track(*simulated_, "sys", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  for (const BufferRef& p : pushed) track.push(p);
  track.finish();
  const auto got = engine().received();
  ASSERT_EQ(got.size(), expected.size());
  std::int64_t position = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].format, kTarget);
    EXPECT_EQ(samples(*got[i].buffer), expected[i]) << "buffer " << i;
    // Room for the rate ratio's share of the input plus 16 frames.
    EXPECT_EQ(got[i].buffer->frameCapacity(), 1616u) << "buffer " << i;
    EXPECT_EQ(got[i].start.value, position);
    EXPECT_EQ(got[i].start.timescale, 16000);
    position += got[i].frames;
  }
  EXPECT_EQ(track.fed(), position);
}

// Buffers that cannot be converted, or convert to nothing yet, queue
// nothing and leave the stream position alone; the next buffer tries again.
TEST_F(TrackTest, QueuesNothingForBuffersWithoutOutput) {
  engine().setPreferredFormat(kTarget);
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  track.push(silence(format(48000, 2), 0));
  track.push(silence(format(0, 2), 480));    // no converter can be made for it
  track.push(silence(format(48000, 1), 2));  // held back by the filter
  EXPECT_EQ(track.fed(), 0);
  track.push(silence(format(48000, 1), 4800));
  const std::int64_t fed = track.fed();
  EXPECT_GT(fed, 0);
  track.finish();
  const auto got = engine().received();
  // The buffer, then the tail the filter held back, right after it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start.value, 0);
  EXPECT_EQ(got[0].frames, fed);
  EXPECT_EQ(got[1].start.value, fed);
}

TEST_F(TrackTest, PushAfterFinishCountsButReachesNothing) {
  SpeechScript script;
  script.results = {result("before", at(0, 1), true)};
  engine().setScript(script);
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  track.push(silence(format(16000, 1), 160));
  ASSERT_TRUE(wire_.waitForEvents("line"));
  track.finish();
  EXPECT_EQ(texts(wire_, "mic"), std::vector<std::string>{"before"});
  wire_.clear();

  track.push(silence(format(16000, 1), 1600));
  EXPECT_EQ(track.fed(), 1760);
  EXPECT_EQ(engine().received().size(), 1u);
  EXPECT_TRUE(wire_.lines().empty());
}

// A broken result sequence costs its own track one error event and its later
// lines; the other track carries on.
TEST_F(TrackTest, ReportsAFailedResultSequenceOnce) {
  SpeechScript failing;
  failing.results = {result("one", at(0, 1), true, 100), result("two", at(0, 1), true, 300),
                     result("three", at(0, 1), true, ScriptedResult::kAtEnd)};
  failing.failAfterFrames = 200;
  SpeechScript healthy;
  healthy.results = {result("other", at(0, 1), false, 100),
                     result("other end", at(0, 1), true, ScriptedResult::kAtEnd)};
  engine().setScript(0, failing);
  engine().setScript(1, healthy);

  Track mic(*simulated_, "mic", "en-US", wire_.sink()), sys(*simulated_, "sys", "en-US", wire_.sink());
  ASSERT_FALSE(mic.start());
  ASSERT_FALSE(sys.start());
  for (int i = 0; i < 3; ++i) {
    mic.push(silence(format(16000, 1), 100));
    sys.push(silence(format(16000, 1), 100));
  }
  mic.finish();
  sys.finish();
  const json error = {
      {"ev", "error"}, {"message", "mic: The speech recogniser stopped"}, {"where", "speech"}};
  EXPECT_EQ(wire_.events("error"), std::vector<json>{error});
  EXPECT_EQ(texts(wire_, "mic"), std::vector<std::string>{"one"});
  EXPECT_EQ(texts(wire_, "sys"), (std::vector<std::string>{"other", "other end"}));
}

// An engine fault that escapes the analyzer's worker thread is reported, and
// the track still finishes, with the results delivered before it.
TEST_F(TrackTest, AnAnalyzerThatThrowsIsReportedAndTheTrackStillFinishes) {
  platform::setFailureReporter(
      [sink = wire_.sink()](std::string_view where, std::string_view message) { sink->error(where, message); });
  SpeechScript throwing;
  throwing.results = {result("one", at(0, 1), true, 100), result("two", at(0, 1), true, 300)};
  throwing.throwAfterFrames = 200;
  engine().setScript(0, throwing);

  Track mic(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(mic.start());
  for (int i = 0; i < 3; ++i) mic.push(silence(format(16000, 1), 100));
  mic.finish();
  platform::setFailureReporter(nullptr);
  const json error = {{"ev", "error"}, {"message", "decoder state corrupt"}, {"where", "speech"}};
  EXPECT_EQ(wire_.events("error"), std::vector<json>{error});
  EXPECT_EQ(texts(wire_, "mic"), std::vector<std::string>{"one"});
}

TEST_F(TrackTest, PassesTheAnalyzersStartFailureOnUnchanged) {
  SpeechScript script;
  script.startFailure = platform::Error{"org.example.speech", -42, "The model is busy"};
  engine().setScript(script);
  Track track(*simulated_, "sys", "en-US", wire_.sink());
  const platform::Failure failure = track.start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "org.example.speech");
  EXPECT_EQ(failure->code, -42);
  EXPECT_EQ(failure->description, "The model is busy");
  track.finish();
  EXPECT_TRUE(wire_.lines().empty());
}

// A sink that holds the first event until told, so the analyzer has
// delivered everything and finished before the reader writes most of it.
class HeldLines : public EventSink {
 public:
  void emit(const Event& event) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    lines_.push_back(event);
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<json> lines_;
};

TEST_F(TrackTest, FinishWritesEveryResultDeliveredBeforeTheEnd) {
  SpeechScript script;
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) {
    words.push_back("word" + std::to_string(i));
    script.results.push_back(result(words.back(), at(i, 10), true, ScriptedResult::kAtEnd));
  }
  engine().setScript(script);
  auto held = std::make_shared<HeldLines>();
  Track track(*simulated_, "mic", "en-US", held);
  ASSERT_FALSE(track.start());
  track.push(silence(format(16000, 1), 160));

  std::thread finishing([&] { track.finish(); });
  ASSERT_TRUE(engine().waitForFinalizations(1));
  // The track arms its drain limit once finalisation has returned and waits
  // for the reader, however long the held lines take; only then is the sink
  // opened.
  const bool waiting = clock().waitForPending(1);
  held->open();
  finishing.join();
  ASSERT_TRUE(waiting);
  std::vector<std::string> written;
  for (const auto& l : held->lines()) written.push_back(l["text"]);
  EXPECT_EQ(written, words);
}

// finish() ends the reader even when the analyzer leaves its result sequence
// open: after a failed start or a failed finalisation at once, and after a
// clean finalisation of a faulty engine once the drain limit has passed.
TEST_F(TrackTest, FinishEndsTheReaderWhateverTheAnalyzerDoes) {
  struct Row {
    const char* name;
    SpeechScript script;
    bool waitsForTheLimit;
  };
  SpeechScript failsToStart, failsToFinalize, neverEnds;
  failsToStart.startFailure = platform::Error{"x", 1, "no"};
  failsToFinalize.finalizeFailure = platform::Error{"x", 2, "no"};
  neverEnds.endsResults = false;
  failsToFinalize.results = neverEnds.results = {result("said", at(0, 1), true)};
  const Row rows[] = {{"start fails", failsToStart, false},
                      {"finalisation fails", failsToFinalize, false},
                      {"never ends", neverEnds, true}};
  constexpr std::chrono::milliseconds kLimit{10};
  for (const Row& r : rows) {
    world_->speech = std::make_shared<platform::sim::SpeechEngine>();
    simulated_ = platform::sim::makePlatform(world_);
    engine().setScript(r.script);
    wire_.clear();
    Track track(*simulated_, "mic", "en-US", wire_.sink());
    const bool started = !track.start();
    track.push(silence(format(16000, 1), 160));
    if (started) {
      ASSERT_TRUE(wire_.waitForEvents("line")) << r.name;
    }
    std::promise<void> finished;
    std::thread finishing([&] {
      track.finish(kLimit);
      finished.set_value();
    });
    if (r.waitsForTheLimit) {
      const bool armed = clock().waitForPending(1);
      if (armed) {
        clock().advance(kLimit - std::chrono::nanoseconds(1));
        EXPECT_EQ(clock().pending(), 1u) << r.name;
        clock().advance(std::chrono::nanoseconds(1));
      }
      EXPECT_TRUE(armed) << r.name;
    }
    const bool ended = finished.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) clock().advance(kLimit);  // let the thread go before failing
    finishing.join();
    EXPECT_TRUE(ended) << r.name;
    EXPECT_EQ(texts(wire_, "mic").size(), started ? 1u : 0u) << r.name;
    EXPECT_TRUE(wire_.events("error").empty()) << r.name;
  }
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

// Every frame pushed before finish() reaches the analyzer, the few
// milliseconds the resampler holds back included: 1 s at 48 kHz in 10 ms
// buffers is 1 s at 16 kHz, frame for frame.
TEST_F(TrackTest, FinishQueuesWhatTheConverterHeldBack) {
  engine().setPreferredFormat(kTarget);
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  for (std::uint32_t i = 0; i < 100; ++i)
    track.push(makeBuffer(format(48000, 1), 480, [i](std::uint32_t f, std::uint32_t) {
      return 0.5 * std::sin(0.05 * double(i * 480 + f));
    }));
  track.finish();
  std::int64_t frames = 0;
  for (const auto& input : engine().received()) frames += input.frames;
  EXPECT_EQ(frames, 16000);
  EXPECT_EQ(track.fed(), 16000);
}

// An analyzer that cannot work through its backlog by the deadline loses
// what is still queued, ends with what it has analysed, and its last results
// are still written; the loss is reported once.
TEST_F(TrackTest, FinishCutsABacklogAtTheDeadlineAndKeepsTheLastResults) {
  SpeechScript script;
  script.stallAfterFrames = 1600;
  script.results = {result("heard", at(0, 1), false, 1600),
                    result("heard at last", at(0, 1), true, ScriptedResult::kAtEnd)};
  engine().setScript(script);
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  for (int i = 0; i < 6; ++i) track.push(silence(kTarget, 1600));  // 0.1 s each
  ASSERT_TRUE(engine().waitForReceived(1));

  // A deadline already past: no waiting, the backlog goes at once.
  track.cutBacklog();
  track.finish();
  EXPECT_EQ(engine().received().size(), 1u);
  EXPECT_EQ(texts(wire_, "mic"), (std::vector<std::string>{"heard", "heard at last"}));
  const auto errors = wire_.events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["where"], "speech");
  EXPECT_EQ(errors[0]["message"], "mic: the recogniser fell behind; 0.5 s of audio were not transcribed");
}

// The queue holds at most 30 s: the oldest audio gives way, and what was
// dropped is counted with what the deadline cut.
TEST_F(TrackTest, AnalyzerThatFallsBehindLosesTheOldestAudioAndSaysHowMuch) {
  SpeechScript script;
  script.stallAfterFrames = 16000;
  engine().setScript(script);
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  track.push(silence(kTarget, 16000));
  ASSERT_TRUE(engine().waitForReceived(1));
  for (int i = 0; i < 45; ++i) track.push(silence(kTarget, 16000));
  track.cutBacklog();
  track.finish();
  const auto errors = wire_.events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "mic: the recogniser fell behind; 45.0 s of audio were not transcribed");
}

TEST_F(TrackTest, AnalyzerThatKeepsUpLosesNothingAndSaysNothing) {
  Track track(*simulated_, "mic", "en-US", wire_.sink());
  ASSERT_FALSE(track.start());
  // Less than the bound, however far behind the analyzer's thread runs.
  for (int i = 0; i < 25; ++i) track.push(silence(kTarget, 16000));
  track.finish();
  EXPECT_EQ(engine().received().size(), 25u);
  EXPECT_TRUE(wire_.events("error").empty());
}

}  // namespace
}  // namespace ostrel::test
