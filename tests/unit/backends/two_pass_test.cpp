/*
 * Tests the speech engine that twopass::make composes from a live engine and a final one, both
 * scripted here. Live results are whatever a test yields into the LiveTranscriber; each final with
 * audio goes to a ScriptedRecognizer, which blocks until the shared Script allows its call and
 * then answers by the number of samples. Time comes from a virtual clock that the tests advance,
 * so bounds on waiting are reached without real delays. A test must enter its answers before it
 * allows the calls that look them up, and must end the analysis before readAll can return.
 */
#include "backends/two_pass/two_pass_speech.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/virtual_clock.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// Also the timescale of the stamps made here, so 3.0 s is the value 48000 and a sample count reads
// directly as a time.
constexpr int kRate = 16000;

// The live engine, driven by the test: what it "recognises" is what the
// test yields into its transcriber's results.
class LiveTranscriber final : public SpeechTranscriber {
 public:
  LiveTranscriber(std::string locale, TranscriberOptions options) : options_(options), locale_(std::move(locale)) {
    // Counted per result, so a test can tell when the reader has taken one.
    results_->bound(1 << 30, [](const TranscriptionResult&) { return std::int64_t{1}; });
  }
  const std::string& locale() const override { return locale_; }
  std::shared_ptr<ResultSequence> results() override { return results_; }
  TranscriberOptions options_;

 private:
  std::string locale_;
  std::shared_ptr<ResultSequence> results_ = std::make_shared<ResultSequence>();
};

class LiveAnalyzer final : public SpeechAnalyzer {
 public:
  explicit LiveAnalyzer(std::shared_ptr<LiveTranscriber> t) : t_(std::move(t)) {}
  // The input is ignored: live results come only from what the test yields.
  Failure start(std::shared_ptr<InputSequence>) override { return std::nullopt; }
  Failure finalizeAndFinishThroughEndOfInput() override {
    // Finishing the live results is how the end of the live pass reaches their reader.
    t_->results()->finish();
    return std::nullopt;
  }
  std::string finalModel() const override { return "live-model"; }

 private:
  std::shared_ptr<LiveTranscriber> t_;
};

// The live engine knows English only.
class LiveInventory final : public AssetInventory {
 public:
  AssetStatus status(const Modules& modules) override {
    // Any locale but en_US is unsupported here, so for it_IT, fr_FR and de_DE the composite's
    // answer depends on the final engine.
    return modules.at(0)->locale() == "en_US" ? AssetStatus::installed : AssetStatus::unsupported;
  }
  std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(const Modules&) override {
    return Error{kDomain, 1, "nothing to install here"};
  }
};

class LiveSpeech final : public Speech {
 public:
  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override {
    // Kept so that the test can yield into the very transcriber the composite reads from.
    last = std::make_shared<LiveTranscriber>(locale, options);
    return last;
  }
  std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) override {
    // A probe does not replace last, so asking about a locale cannot redirect what say() yields.
    return std::make_shared<LiveTranscriber>(locale, TranscriberOptions{});
  }
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override {
    // The cast gives null for a transcriber that is not a LiveTranscriber, so the composite has to
    // pass on the live engine's own and not its wrapper.
    return std::make_shared<LiveAnalyzer>(std::dynamic_pointer_cast<LiveTranscriber>(modules.at(0)));
  }
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules&) override { return std::nullopt; }
  AssetInventory& assets() override { return inventory; }

  std::shared_ptr<LiveTranscriber> last;
  LiveInventory inventory;
};

// The final pass: answers each utterance by its length in samples, once the
// test lets it.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  int allowed = 0;  // calls that may return
  int calls = 0;    // calls begun
  std::map<std::size_t, FinalText> answers;
  std::vector<std::string> vocabulary;

  // The allowance adds up over the whole test: allow(1) twice lets the first and the second call
  // return, whether they have begun or not.
  void allow(int n) {
    std::lock_guard lock(mutex);
    allowed += n;
    // Recognisers and waitCalls wait on the same condition variable with different predicates, so
    // waking only one could wake the wrong one.
    changed.notify_all();
  }
  void waitCalls(int n) {
    std::unique_lock lock(mutex);
    // calls only grows, so this counts from the start of the test and returns at once when the
    // n-th call has already begun.
    changed.wait(lock, [&] { return calls >= n; });
  }
};

class ScriptedRecognizer final : public FinalRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  FinalText recognize(std::span<const float> samples, int rate) override {
    EXPECT_EQ(rate, kRate);
    std::unique_lock lock(s_->mutex);
    // The call's zero-based number: the first has 0 and returns once allowed is 1, the second has
    // 1 and needs 2. Calls are thus released in the order they began.
    const int mine = s_->calls++;
    // Wakes waitCalls before this call blocks; the wait below releases the mutex, so the test can
    // then look at the script or allow more.
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return s_->allowed > mine; });
    // Looked up only after the call is allowed, so answers may be filled in while it waits. A
    // length without an answer throws, which makes the exact number of samples part of what is
    // tested.
    return s_->answers.at(samples.size());
  }
  std::string model() const override { return "final-model"; }

 private:
  std::shared_ptr<Script> s_;
};

// Installs a locale's model for the scripted engine, or fails.
class ScriptedInstall final : public AssetInstallationRequest {
 public:
  ScriptedInstall(std::function<void()> install, std::optional<Error> failure)
      : install_(std::move(install)), failure_(std::move(failure)) {}
  double fractionCompleted() override { return done_ ? 1.0 : 0.0; }
  Failure downloadAndInstall() override {
    // Set on either outcome, so fractionCompleted reports 1.0 after a failure too; a failure
    // returns before install_ and leaves the locale uninstalled.
    done_ = true;
    if (failure_) return failure_;
    install_();
    return std::nullopt;
  }
  void cancel() override {}

 private:
  std::function<void()> install_;
  std::optional<Error> failure_;
  bool done_ = false;
};

class ScriptedEngine final : public FinalEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> s, std::optional<Error> broken = std::nullopt)
      : s_(std::move(s)), broken_(std::move(broken)) {}
  // An empty name stands for a locale without an installed final model.
  std::string modelFor(const std::string& locale) override { return installed.count(locale) ? "final-model" : ""; }
  AssetStatus status(const std::string& locale) override {
    // Checked before offered because a locale that has just been installed is in both sets.
    if (installed.count(locale)) return AssetStatus::installed;
    return offered.count(locale) ? AssetStatus::supported : AssetStatus::unsupported;
  }
  std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const std::string& locale) override {
    // A null request means there is nothing to download, which is a different answer from the
    // Error for a locale that is not offered.
    if (installed.count(locale)) return std::shared_ptr<AssetInstallationRequest>();
    if (!offered.count(locale)) return Error{kDomain, 9, "not offered"};
    // The callback holds a plain pointer to this engine, so the engine must outlive the request.
    // installFailure is copied now: a test has to set it before asking.
    return std::make_shared<ScriptedInstall>([this, locale] { installed.insert(locale); }, installFailure);
  }
  std::variant<std::unique_ptr<FinalRecognizer>, Error> makeRecognizer(
      const std::string& locale, const std::vector<std::string>& vocabulary) override {
    // Only making a recogniser fails: status and modelFor still report the model as installed, as
    // with a file that is present but cannot be used.
    if (broken_) return *broken_;
    if (!installed.count(locale)) return Error{kDomain, 8, "The final model for " + locale + " is not installed"};
    // Recorded so that a test can check which words reached the final engine.
    s_->vocabulary = vocabulary;
    return std::make_unique<ScriptedRecognizer>(s_);
  }

  std::set<std::string> installed{"en_US", "it_IT"};
  std::set<std::string> offered;
  std::optional<Error> installFailure;

 private:
  std::shared_ptr<Script> s_;
  std::optional<Error> broken_;
};

TranscriptionResult partial(std::string text, double start) {
  // Every result lasts one second by its range, whatever its text; a start of 1.0 becomes 16000.
  return {std::move(text), {MediaTime::make(std::int64_t(start * kRate), kRate), MediaTime::make(kRate, kRate)}, false};
}

// A final whose audio is `samples` long (the scripted pass answers by it).
TranscriptionResult final(std::string text, double start, std::size_t samples) {
  TranscriptionResult r = partial(std::move(text), start);
  r.isFinal = true;
  // Zero samples leave audio null, the case of a live final that has nothing to decode. The range
  // stays one second even when the audio is longer, so the two must not be taken for each other.
  if (samples > 0) {
    r.audio = std::make_shared<const std::vector<float>>(samples, 0.0f);
    r.audioRate = kRate;
  }
  return r;
}

struct TwoPass : ::testing::Test {
  std::shared_ptr<LiveSpeech> live = std::make_shared<LiveSpeech>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<sim::VirtualClock> clock = std::make_shared<sim::VirtualClock>();
  std::shared_ptr<SpeechTranscriber> transcriber;
  std::shared_ptr<SpeechAnalyzer> analyzer;

  std::shared_ptr<Speech> speech;

  // Returns void because ASSERT_FALSE does, and a failed assertion leaves only this helper.
  // Answers can be set before or after it, but say() needs it first, since live->last is null
  // until a transcriber is made.
  void make(twopass::Settings settings = {}, std::optional<Error> broken = std::nullopt,
            std::string locale = "en_US") {
    speech = twopass::make(live, std::make_shared<ScriptedEngine>(script, broken), clock, settings);
    transcriber = speech->makeTranscriber(locale, {.volatileResults = true, .audioTimeRange = true,
                                                   .vocabulary = {"Zoë", "Kubernetes"}});
    analyzer = speech->makeAnalyzer({transcriber});
    ASSERT_FALSE(analyzer->start(std::make_shared<InputSequence>()));
  }

  // Yields a live result and waits until the composite's reader has taken
  // it (the live queue is counted per result).
  void say(TranscriptionResult r) {
    // An empty queue shows that the reader took the result, not that it has finished handling it;
    // sayAndSettle covers that gap.
    live->last->results()->yield(std::move(r));
    while (live->last->results()->queued() > 0) std::this_thread::yield();
  }
  // Yields, then yields a marker and waits for the reader to take it too:
  // by then the first result has passed through the composite.
  void sayAndSettle(TranscriptionResult r) {
    say(std::move(r));
    // readAll and delivered drop the marker by its text, so it never shows up in an expectation.
    say(partial("(marker)", 99));
  }

  // What the track would read, up to the end.
  std::vector<TranscriptionResult> readAll() {
    std::vector<TranscriptionResult> out;
    for (;;) {
      // next() waits for a result, so the loop ends only once the sequence is finished or fails;
      // call it after the analysis has been ended.
      auto next = transcriber->results()->next();
      auto* r = std::get_if<TranscriptionResult>(&next);
      if (!r) return out;
      if (r->text != "(marker)") out.push_back(std::move(*r));
    }
  }
  // What has come out so far, without waiting.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    while (auto next = transcriber->results()->tryNext()) {
      auto* r = std::get_if<TranscriptionResult>(&*next);
      if (!r) break;
      if (r->text != "(marker)") out.push_back(r->text);
    }
    return out;
  }
};

TEST_F(TwoPass, TheFinalPassTextReplacesTheLiveFinalWithItsTimeAndLaterPartialsWaitForIt) {
  script->answers[16000] = {" Hello, world.", true};
  script->answers[8000] = {" Next one.", true};
  make();
  EXPECT_EQ(live->last->options_.utteranceAudioMargin, twopass::Settings{}.margin);
  EXPECT_EQ(script->vocabulary, (std::vector<std::string>{"Zoë", "Kubernetes"}));
  EXPECT_EQ(analyzer->finalModel(), "final-model");

  say(partial("hello", 1.0));
  say(final("hello world", 1.0, 16000));
  script->waitCalls(1);
  // The next utterance's partial must not come before the final it follows.
  sayAndSettle(partial("next", 3.0));
  // "next" has been taken by the reader but is held back, because the final before it is still
  // blocked in the recogniser.
  EXPECT_EQ(delivered(), (std::vector<std::string>{"hello"}));

  script->allow(1);
  say(final("next on", 3.0, 8000));
  script->allow(1);
  ASSERT_FALSE(analyzer->finalizeAndFinishThroughEndOfInput());
  auto out = readAll();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, " Hello, world.");
  EXPECT_TRUE(out[0].isFinal);
  // The text is the final pass's, the time is the live final's: 1.0 s times 16000.
  EXPECT_EQ(out[0].range.start.value, 16000);
  EXPECT_FALSE(out[0].audio) << "the audio stays inside the engine";
  EXPECT_EQ(out[1].text, "next");
  EXPECT_FALSE(out[1].isFinal);
  EXPECT_EQ(out[2].text, " Next one.");
  EXPECT_EQ(out[2].range.start.value, 48000);
}

TEST_F(TwoPass, WhenTheFinalPassFallsBehindTheOldestWaitingUtteranceGetsTheLiveText) {
  // One long utterance is no backlog.
  script->answers[5 * 16000] = {" A long one.", true};
  script->answers[16000] = {" First.", true};
  // "second" and "third" are both 24000 samples long, so a decoded "second" would also read "
  // Third."; the live text in the result shows that it was never decoded.
  script->answers[24000] = {" Third.", true};
  script->answers[32000] = {" Fourth.", true};
  make({.behind = 2.0});
  say(final("a long one", 0.0, 5 * 16000));
  script->allow(1);
  script->waitCalls(1);  // taken up: what waits behind it now is the backlog
  say(final("first", 0.0, 16000));
  script->waitCalls(2);  // being decoded: not counted as waiting
  say(final("second", 2.0, 24000));
  say(final("third", 4.0, 24000));   // 1.5 s before the newest: within the bound
  // With the bound at 2.0 s, "third" arrives behind 1.5 s of waiting audio, which is allowed.
  // "fourth" finds 1.5 + 1.5 = 3.0 s, and giving up "second" brings that back to 1.5 s.
  say(final("fourth", 6.0, 32000));  // 3 s before it: the second gives way
  // With the one allowed earlier this makes four decodes for five utterances: the one that gave
  // way needs none.
  script->allow(3);
  ASSERT_FALSE(analyzer->finalizeAndFinishThroughEndOfInput());
  std::vector<std::string> texts;
  for (const auto& r : readAll()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{" A long one.", " First.", "second", " Third.", " Fourth."}));
}

TEST_F(TwoPass, TheEndWaitsForAFinalStillDecoding) {
  script->answers[16000] = {" Last words.", true};
  make();
  say(final("last word", 1.0, 16000));
  script->waitCalls(1);
  // The utterance in the final pass counts as the track's backlog.
  EXPECT_EQ(analyzer->backlog(), std::chrono::microseconds(1'000'000));
  auto done = std::async(std::launch::async, [&] { return analyzer->finalizeAndFinishThroughEndOfInput(); });
  // The ending thread must be waiting on the clock before time moves; otherwise its wait could
  // start after the advance and the times below would not hold.
  ASSERT_TRUE(clock->waitForPending(1));
  // 1.9 s is just short of the default bound, which the next test reaches with 2 s, so the end
  // must still be waiting.
  clock->advance(1900ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  script->allow(1);
  EXPECT_FALSE(done.get());
  auto out = readAll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, " Last words.");
}

TEST_F(TwoPass, PastTheBoundTheEndWritesTheLiveTextOfWhatIsStillDecoding) {
  script->answers[16000] = {" Too late.", true};
  script->answers[8000] = {" Never decoded.", true};
  make();
  say(final("too late", 1.0, 16000));
  say(final("never decoded", 3.0, 8000));
  script->waitCalls(1);
  auto done = std::async(std::launch::async, [&] { return analyzer->finalizeAndFinishThroughEndOfInput(); });
  ASSERT_TRUE(clock->waitForPending(1));
  // Reaches the bound while the first utterance is blocked in the recogniser and the second waits
  // behind it; both fall back to their live text, in order.
  clock->advance(2s);
  EXPECT_FALSE(done.get());
  std::vector<std::string> texts;
  for (const auto& r : readAll()) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"too late", "never decoded"}));
  script->allow(2);  // the decode that was cut short ends; its text is dropped
}

TEST_F(TwoPass, WhatTheFinalPassCallsNoSpeechEndsWithAnEmptyFinalAndAFinalWithoutAudioKeepsItsText) {
  // The false marks the answer as not speech, so its text must not be used.
  script->answers[16000] = {" Thank you.", false};
  make();
  say(partial("uh", 1.0));
  say(final("uh huh", 1.0, 16000));
  say(final("kept as heard", 3.0, 0));
  // One call is enough: the final without audio is not sent to the recogniser.
  script->allow(1);
  ASSERT_FALSE(analyzer->finalizeAndFinishThroughEndOfInput());
  auto out = readAll();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].text, "") << "no line for what was not speech; its partials are closed";
  EXPECT_TRUE(out[1].isFinal);
  EXPECT_EQ(out[2].text, "kept as heard");
}

TEST_F(TwoPass, AnUnusableModelLeavesTheLiveFinalsAndSaysSo) {
  make({}, Error{kDomain, 7401, "The speech model final-model cannot be used: truncated"});
  ASSERT_EQ(analyzer->notices().size(), 1u);
  EXPECT_EQ(analyzer->notices()[0].description, "The speech model final-model cannot be used: truncated");
  EXPECT_EQ(analyzer->finalModel(), "live-model");
  // No allow() follows, because no recogniser exists that could block.
  say(final("as heard live", 1.0, 16000));
  ASSERT_FALSE(analyzer->finalizeAndFinishThroughEndOfInput());
  auto out = readAll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "as heard live");
  EXPECT_EQ(script->calls, 0);
}

// 16 kHz mono float: `seconds` of silence or of a loud tone, which starts
// and ends on a loud sample: the final pass's audio is cut from the tone's
// own edges, so its length is the tone's and the margins, to the sample.
BufferRef tone(double seconds, bool loud) {
  auto b = PCMBuffer::make(*AudioFormat::make(SampleType::float32, kRate, 1, false), std::uint32_t(seconds * kRate));
  b->setFrameLength(b->frameCapacity());
  for (std::uint32_t i = 0; i < b->frameLength(); ++i) {
    // A cosine starts at its peak, 0.3. The tones used here last a whole number of 300 Hz periods,
    // so the last sample is one step before a peak, about 0.298. A sine would begin at zero and
    // blur the edge.
    b->floatChannelData()[0][i] = loud ? 0.3f * float(std::cos(2 * M_PI * 300.0 * i / kRate)) : 0.0f;
  }
  return b;
}

TEST_F(TwoPass, ALanguageOnlyTheFinalPassKnowsIsInstalledAndItsUtterancesEndByVoice) {
  speech = twopass::make(live, std::make_shared<ScriptedEngine>(script), clock, {});
  // The live inventory calls it_IT unsupported, so this answer comes from the final engine.
  EXPECT_EQ(speech->assets().status({speech->makeProbe("it_IT")}), AssetStatus::installed);
  auto request = speech->assets().installationRequest({speech->makeProbe("it_IT")});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AssetInstallationRequest>>(request));
  EXPECT_FALSE(std::get<std::shared_ptr<AssetInstallationRequest>>(request)) << "nothing to download";
  EXPECT_EQ(speech->assets().status({speech->makeProbe("fr_FR")}), AssetStatus::unsupported);

  transcriber = speech->makeTranscriber("it_IT", {.volatileResults = true, .audioTimeRange = true});
  // The live engine offers no format at all, so the composite has to supply one itself.
  auto format = speech->bestAvailableAudioFormat({transcriber});
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, kRate);
  analyzer = speech->makeAnalyzer({transcriber});
  auto input = std::make_shared<InputSequence>();
  ASSERT_FALSE(analyzer->start(input));
  EXPECT_EQ(analyzer->finalModel(), "final-model");
  // The stream starts 10 s in: results are on the inputs' timeline.
  std::int64_t at = 10 * kRate;
  for (auto [seconds, loud] : {std::pair{1.0, false}, {1.5, true}, {1.0, false}, {1.0, true}}) {
    auto b = tone(seconds, loud);
    input->yield({b, MediaTime::make(at, kRate)});
    at += b->frameLength();
  }
  // The last tone has no silence after it, so only the end of the input can close its utterance.
  input->finish();
  // Each utterance with 0.25 s of audio either side (the last one has none
  // after it: the stream ends with it).
  script->answers[std::size_t(2.0 * kRate)] = {" Buongiorno a tutti.", true};
  // The tone's 1.0 s and 0.25 s before it make 20000 samples; the first utterance has both
  // margins, 0.25 + 1.5 + 0.25 = 2.0 s or 32000.
  script->answers[std::size_t(1.25 * kRate)] = {" Grazie.", true};
  script->allow(2);
  ASSERT_FALSE(analyzer->finalizeAndFinishThroughEndOfInput());
  auto out = readAll();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, " Buongiorno a tutti.");
  // 10 s of offset and 1 s of silence: the start is that of the voice, not of the margin at 10.75
  // s.
  EXPECT_NEAR(out[0].range.start.seconds(), 11.0, 0.04);
  EXPECT_TRUE(out[0].isFinal);
  EXPECT_EQ(out[1].text, " Grazie.");
  // 11.0 + 1.5 of tone + 1.0 of silence.
  EXPECT_NEAR(out[1].range.start.seconds(), 13.5, 0.04);
}

TEST_F(TwoPass, WithoutALivePassTheEndWaitsForTheFinalPassOnlyUpToTheBound) {
  // 1.0 s of tone with 0.25 s on either side, 24000 samples.
  script->answers[std::size_t(1.5 * kRate)] = {" Troppo tardi.", true};
  speech = twopass::make(live, std::make_shared<ScriptedEngine>(script), clock, {});
  transcriber = speech->makeTranscriber("it_IT", {.audioTimeRange = true});
  analyzer = speech->makeAnalyzer({transcriber});
  auto input = std::make_shared<InputSequence>();
  ASSERT_FALSE(analyzer->start(input));
  std::int64_t at = 0;
  for (auto [seconds, loud] : {std::pair{1.0, false}, {1.0, true}, {1.0, false}}) {
    auto b = tone(seconds, loud);
    input->yield({b, MediaTime::make(at, kRate)});
    at += b->frameLength();
  }
  input->finish();
  script->waitCalls(1);
  // The utterance in the final pass, with its margins, is the backlog.
  EXPECT_EQ(analyzer->backlog(), std::chrono::microseconds(1'500'000));
  auto done = std::async(std::launch::async, [&] { return analyzer->finalizeAndFinishThroughEndOfInput(); });
  ASSERT_TRUE(clock->waitForPending(1));
  clock->advance(1900ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  // Together with the 1900 ms this reaches the 2 s bound exactly.
  clock->advance(100ms);
  EXPECT_FALSE(done.get());
  // No other text to fall back on: the utterance ends with an empty final.
  auto out = readAll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].isFinal);
  EXPECT_EQ(out[0].text, "");
  // The recogniser is still blocked at this point, but an utterance that was given up no longer
  // counts.
  EXPECT_EQ(analyzer->backlog(), std::chrono::microseconds(0));
  script->allow(1);  // the decode that was cut short ends; its text is dropped
}

// What a session start does: the status, then the request when one is
// needed.
Failure ensure(Speech& speech, const std::string& locale, AssetStatus expected) {
  const Modules probe{speech.makeProbe(locale)};
  EXPECT_EQ(speech.assets().status(probe), expected) << locale;
  auto answer = speech.assets().installationRequest(probe);
  if (auto* error = std::get_if<Error>(&answer)) return *error;
  auto request = std::get<std::shared_ptr<AssetInstallationRequest>>(answer);
  EXPECT_TRUE(request) << "a status short of installed needs a request";
  // EXPECT_TRUE does not stop the function, so a null request is still guarded against here.
  return request ? request->downloadAndInstall() : std::nullopt;
}

TEST_F(TwoPass, AFinalModelOfferedForTheLiveEnginesLanguageIsDownloadedBeforeTheStart) {
  auto engine = std::make_shared<ScriptedEngine>(script);
  // Clears the default set, in which en_US is already installed and nothing would need a download.
  engine->installed = {};
  engine->offered = {"en_US"};
  speech = twopass::make(live, engine, clock, {});
  // The status is supported although the live engine has English installed: the final model still
  // to be fetched decides it.
  EXPECT_FALSE(ensure(*speech, "en_US", AssetStatus::supported));
  EXPECT_EQ(speech->assets().status({speech->makeProbe("en_US")}), AssetStatus::installed);
  transcriber = speech->makeTranscriber("en_US", {.audioTimeRange = true});
  analyzer = speech->makeAnalyzer({transcriber});
  ASSERT_FALSE(analyzer->start(std::make_shared<InputSequence>()));
  EXPECT_EQ(analyzer->finalModel(), "final-model");
  EXPECT_TRUE(analyzer->notices().empty());
}

TEST_F(TwoPass, AFailedDownloadOfTheFinalModelLeavesTheLiveFinalsAndSaysWhy) {
  auto engine = std::make_shared<ScriptedEngine>(script);
  engine->installed = {};
  engine->offered = {"en_US", "de_DE"};
  // Has to be set before ensure(), as the request takes its copy when it is made.
  engine->installFailure = Error{kDomain, 2004, "The download was cancelled"};
  speech = twopass::make(live, engine, clock, {});
  EXPECT_FALSE(ensure(*speech, "en_US", AssetStatus::supported)) << "the live engine serves English all the same";
  transcriber = speech->makeTranscriber("en_US", {.audioTimeRange = true});
  analyzer = speech->makeAnalyzer({transcriber});
  ASSERT_FALSE(analyzer->start(std::make_shared<InputSequence>()));
  EXPECT_EQ(analyzer->finalModel(), "live-model");
  ASSERT_EQ(analyzer->notices().size(), 1u);
  // The notice carries the error from makeRecognizer, not the message of the failed download.
  EXPECT_EQ(analyzer->notices()[0].description, "The final model for en_US is not installed");
  // Where only the final pass knows the language, its failure is the start's.
  auto failed = ensure(*speech, "de_DE", AssetStatus::supported);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->description, "The download was cancelled");
}

TEST_F(TwoPass, ALocaleWithoutAFinalModelIsTheLiveEngineAlone) {
  // de_DE is neither installed nor offered in the final engine, so unlike a failed download this
  // leaves no notice.
  make({}, std::nullopt, "de_DE");
  EXPECT_TRUE(analyzer->notices().empty());
  EXPECT_EQ(analyzer->finalModel(), "live-model");
  // The audio is there, but no call is allowed and no answer is set: sent to the final pass, this
  // final could not come out with its own text before the end.
  say(final("wie gehört", 1.0, 16000));
  ASSERT_FALSE(analyzer->finalizeAndFinishThroughEndOfInput());
  auto out = readAll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "wie gehört");
}

}  // namespace
}  // namespace ostrel::platform
