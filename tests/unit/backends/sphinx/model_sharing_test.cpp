// One loaded model for every analyzer of the process: shared between the
// tracks, kept for a while after the last one ends, freed after that; a
// decoder reused by a later session decodes as a freshly loaded one does.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "backends/sphinx/sphinx_speech.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

using test::join;
using test::kBudget;
using test::kSchedule;
using test::silence;

// The keep timer, fired by the test.
class ManualTimers {
 public:
  struct Timer final : RepeatingTimer {
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
  };
  struct Started {
    std::chrono::nanoseconds delay;
    std::function<void()> handler;
    std::shared_ptr<Timer> timer;
  };

  ModelCache::StartTimer starter() {
    return [this](std::chrono::nanoseconds delay, std::function<void()> handler) {
      auto timer = std::make_shared<Timer>();
      std::lock_guard lock(mutex_);
      started_.push_back({delay, std::move(handler), timer});
      return timer;
    };
  }
  std::vector<Started> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::vector<Started> started_;
};

class ModelSharingTest : public ::testing::Test {
 protected:
  std::shared_ptr<SphinxSpeech> speech(std::chrono::nanoseconds keep = std::chrono::minutes(5),
                                       std::filesystem::path root = "/usr/share/pocketsphinx/model") {
    ModelStoreConfig c;
    c.systemRoots = {root};
    c.userRoot = dir_.path() / "models";
    c.catalogue = dir_.path() / "none.json";
    EngineSettings settings;
    settings.keepModel = keep;
    return std::make_shared<SphinxSpeech>(std::make_shared<ModelStore>(c), settings, timers_.starter());
  }

  // One analysis of `audio` on a live transcriber; its results.
  static std::vector<TranscriptionResult> transcribe(SphinxSpeech& s, const std::vector<float>& audio) {
    auto t = s.makeTranscriber("en_US", TranscriberOptions{true, true, true});
    auto analyzer = s.makeAnalyzer({t});
    test::feed(*analyzer, audio);
    return test::drain(*t);
  }

  static std::string texts(const std::vector<TranscriptionResult>& results) {
    std::string out;
    for (const auto& r : results) {
      out += (r.isFinal ? "F " : "P ") + r.text + " @" + std::to_string(r.range.start.value) + "+" +
             std::to_string(r.range.duration.value) + "\n";
    }
    return out;
  }

  test::TempDir dir_;
  ManualTimers timers_;
};

TEST_F(ModelSharingTest, TwoTracksDecodingAtOnceShareOneModelAndGetWhatEachGetsAlone) {
  const auto budget = join({silence(0.5), test::synthesise(kBudget, "slt"), silence(1.2)});
  const auto schedule = join({silence(0.8), test::synthesise(kSchedule, "rms"), silence(1.2)});
  // Alone, each on a model of its own.
  const auto budgetAlone = texts(transcribe(*speech(), budget));
  const auto scheduleAlone = texts(transcribe(*speech(), schedule));
  ASSERT_GE(test::wordOverlap(kBudget, budgetAlone), 0.6) << budgetAlone;

  // Together, on one model, on two threads at once (the language model's
  // scoring cache gives wrong scores unless their calls take turns).
  auto s = speech();
  std::string budgetTogether, scheduleTogether;
  std::thread other([&] { scheduleTogether = texts(transcribe(*s, schedule)); });
  budgetTogether = texts(transcribe(*s, budget));
  other.join();
  EXPECT_EQ(budgetTogether, budgetAlone);
  EXPECT_EQ(scheduleTogether, scheduleAlone);
  EXPECT_EQ(s->models().loadedModels(), 1u);
}

TEST_F(ModelSharingTest, AReusedDecoderDecodesAsAFreshOne) {
  const auto sentence = join({silence(0.5), test::synthesise(kSchedule, "awb"), silence(1.2)});
  // A first session on a quiet, humming line moves the decoder's live
  // cepstral mean far from where loading left it.
  auto hum = join({silence(0.3), test::synthesise(kBudget, "kal16"), silence(0.5)});
  for (std::size_t i = 0; i < hum.size(); ++i) {
    hum[i] = 0.05f * hum[i] + 0.2f * float(std::sin(2 * std::numbers::pi * 120.0 * double(i) / test::kRate));
  }
  auto s = speech();
  transcribe(*s, hum);
  ASSERT_EQ(timers_.started().size(), 1u);  // kept, not freed
  const auto reused = texts(transcribe(*s, sentence));
  EXPECT_EQ(s->models().loadedModels(), 1u);

  const auto fresh = texts(transcribe(*speech(), sentence));
  EXPECT_EQ(reused, fresh);
}

TEST_F(ModelSharingTest, TheModelIsKeptForItsTimeAfterTheLastUseThenFreed) {
  const auto sentence = join({silence(0.3), test::synthesise(kBudget, "slt"), silence(1.0)});
  const auto keep = std::chrono::seconds(42);
  auto s = speech(keep);
  auto t = s->makeTranscriber("en_US", TranscriberOptions{true, true, true});
  auto analyzer = s->makeAnalyzer({t});
  auto input = std::make_shared<InputSequence>();
  ASSERT_EQ(analyzer->start(input), std::nullopt);
  EXPECT_EQ(s->models().loadedModels(), 1u);
  EXPECT_TRUE(timers_.started().empty());  // in use: no keep timer runs

  input->finish();
  ASSERT_EQ(analyzer->finalizeAndFinishThroughEndOfInput(), std::nullopt);
  auto started = timers_.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].delay, keep);

  // A new analysis before the time is up takes the loaded model; the old
  // timer's firing, should it still come, frees nothing.
  const auto results = transcribe(*s, sentence);
  EXPECT_TRUE(started[0].timer->cancelled);
  started[0].handler();
  EXPECT_EQ(s->models().loadedModels(), 1u);
  ASSERT_FALSE(results.empty());
  EXPECT_GE(test::wordOverlap(kBudget, results.back().text), 0.6) << results.back().text;

  // Its end starts the time again; when it is up, the model goes.
  started = timers_.started();
  ASSERT_EQ(started.size(), 2u);
  started[1].handler();
  EXPECT_EQ(s->models().loadedModels(), 0u);
  EXPECT_TRUE(started[1].timer->cancelled);

  // And a later analysis loads it again.
  const auto again = transcribe(*s, sentence);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(texts(again), texts(results));
}

TEST_F(ModelSharingTest, AModelIsKeptWhileAnyOfItsAnalysesRuns) {
  auto s = speech();
  auto first = s->makeTranscriber("en_US", TranscriberOptions{true, true, true});
  auto second = s->makeTranscriber("en_US", TranscriberOptions{true, true, true});
  auto a = s->makeAnalyzer({first});
  auto b = s->makeAnalyzer({second});
  auto inA = std::make_shared<InputSequence>();
  auto inB = std::make_shared<InputSequence>();
  ASSERT_EQ(a->start(inA), std::nullopt);
  ASSERT_EQ(b->start(inB), std::nullopt);
  inA->finish();
  a->finalizeAndFinishThroughEndOfInput();
  EXPECT_TRUE(timers_.started().empty());
  inB->finish();
  b->finalizeAndFinishThroughEndOfInput();
  ASSERT_EQ(timers_.started().size(), 1u);
  EXPECT_EQ(s->models().loadedModels(), 1u);
}

TEST_F(ModelSharingTest, ASecondDecoderIsMadeByItsOwnAnalysisWhoseFailureEndsOnlyThatOne) {
  // A model of the test's own (the acoustic part copied, the rest linked),
  // to break once it has made its first decoder.
  namespace fs = std::filesystem;
  const fs::path system = "/usr/share/pocketsphinx/model/en-us";
  const fs::path root = dir_.path() / "model";
  fs::create_directories(root / "en-us");
  fs::copy(system / "en-us", root / "en-us" / "en-us");
  fs::create_symlink(system / "en-us.lm.bin", root / "en-us" / "en-us.lm.bin");
  fs::create_symlink(system / "cmudict-en-us.dict", root / "en-us" / "cmudict-en-us.dict");
  auto s = speech(std::chrono::minutes(5), root);

  auto first = s->makeTranscriber("en_US", TranscriberOptions{true, true, true});
  auto a = s->makeAnalyzer({first});
  auto inA = std::make_shared<InputSequence>();
  ASSERT_EQ(a->start(inA), std::nullopt);  // loads the model and makes a decoder

  // The second start finds the model loaded and leaves its decoder to its
  // worker, so it cannot tell that the model has gone bad since...
  fs::remove(root / "en-us" / "en-us" / "means");
  auto second = s->makeTranscriber("en_US", TranscriberOptions{true, true, true});
  auto b = s->makeAnalyzer({second});
  auto inB = std::make_shared<InputSequence>();
  ASSERT_EQ(b->start(inB), std::nullopt);
  // ...and its results end in the error instead; its input is still taken.
  auto next = second->results()->next();
  ASSERT_TRUE(std::holds_alternative<Error>(next));
  EXPECT_EQ(std::get<Error>(next).description, "The speech model could not be loaded");
  const auto format = *AudioFormat::make(SampleType::float32, test::kRate, 1, false);
  for (int i = 0; i < 3; ++i) {
    inB->yield(AnalyzerInput{PCMBuffer::make(format, 1600), MediaTime::make(0, test::kRate)});
  }
  inB->finish();
  EXPECT_NE(b->finalizeAndFinishThroughEndOfInput(), std::nullopt);

  // The first analysis goes on unharmed.
  const auto sentence = join({silence(0.3), test::synthesise(kBudget, "slt"), silence(1.0)});
  auto buffer = PCMBuffer::make(format, std::uint32_t(sentence.size()));
  buffer->setFrameLength(std::uint32_t(sentence.size()));
  std::copy(sentence.begin(), sentence.end(), buffer->floatChannelData()[0]);
  inA->yield(AnalyzerInput{buffer, MediaTime::make(0, test::kRate)});
  inA->finish();
  ASSERT_EQ(a->finalizeAndFinishThroughEndOfInput(), std::nullopt);
  const auto results = test::finals(test::drain(*first));
  ASSERT_FALSE(results.empty());
  EXPECT_GE(test::wordOverlap(kBudget, results.back().text), 0.6) << results.back().text;
}

}  // namespace
}  // namespace ostrel::platform::sphinx
