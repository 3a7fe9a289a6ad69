// The PocketSphinx analyzer on real speech: flite sentences fed in 100 ms
// buffers with stamps, as a track feeds it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "backends/sphinx/sphinx_speech.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

namespace fs = std::filesystem;

using test::join;
using test::kBudget;
using test::kRate;
using test::kSchedule;
using test::silence;

// Redirects the process's standard error into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.path() / "stderr") {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  test::TempDir dir_;
  fs::path path_;
  int saved_ = -1;
};

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<SphinxSpeech> speech(EngineSettings settings = {}) {
    ModelStoreConfig c;
    c.systemRoots = {"/usr/share/pocketsphinx/model"};
    c.userRoot = dir_.path() / "models";
    c.catalogue = dir_.path() / "none.json";
    return std::make_shared<SphinxSpeech>(std::make_shared<ModelStore>(c), std::move(settings));
  }

  // As a track asks: partials, fast results, time ranges.
  static TranscriberOptions live() { return TranscriberOptions{true, true, true}; }
  static TranscriberOptions accurate() { return TranscriberOptions{true, false, true}; }

  static void feed(SpeechAnalyzer& analyzer, const std::vector<float>& audio,
                   std::int64_t firstStamp = 0, bool stereoInt16 = false) {
    test::feed(analyzer, audio, firstStamp, stereoInt16);
  }
  static std::vector<TranscriptionResult> drain(SpeechTranscriber& t) { return test::drain(t); }
  static std::vector<TranscriptionResult> finals(const std::vector<TranscriptionResult>& all) {
    return test::finals(all);
  }

  test::TempDir dir_;
};

TEST_F(EngineTest, ASentenceGivesPartialsThenOneFinalOnTheStampedTimeline) {
  const auto sentence = test::synthesise(kBudget, "slt");
  const double sentenceSeconds = double(sentence.size()) / kRate;
  StderrCapture stderrCapture;
  auto s = speech();
  auto liveT = s->makeTranscriber("en_US", live());
  auto plainT = s->makeTranscriber("en_US", TranscriberOptions{});
  EXPECT_EQ(s->bestAvailableAudioFormat({liveT}),
            AudioFormat::make(SampleType::float32, kRate, 1, false));
  auto analyzer = s->makeAnalyzer({liveT, plainT});
  // The stream's first input is stamped at 3 s and 2 s of silence lead in.
  feed(*analyzer, join({silence(2), sentence, silence(1.5)}), 3 * kRate);
  EXPECT_EQ(stderrCapture.text(), "");

  const auto results = drain(*liveT);
  ASSERT_GE(results.size(), 3u);
  EXPECT_FALSE(results.front().isFinal);
  ASSERT_TRUE(results.back().isFinal);
  EXPECT_EQ(finals(results).size(), 1u);
  const auto& final = results.back();
  EXPECT_GE(test::wordOverlap(kBudget, final.text), 0.6) << final.text;
  for (std::size_t i = 1; i + 1 < results.size(); ++i) {
    EXPECT_NE(results[i].text, results[i - 1].text);  // only changes are reported
  }
  ASSERT_TRUE(final.range.start.isNumeric());
  EXPECT_EQ(final.range.start.timescale, kRate);
  EXPECT_GE(final.range.start.seconds(), 5.0);
  EXPECT_LE(final.range.start.seconds(), 5.5);
  const double end = final.range.start.seconds() + final.range.duration.seconds();
  EXPECT_GE(end, 5.0 + sentenceSeconds - 0.8);
  EXPECT_LE(end, 5.0 + sentenceSeconds + 0.1);
  for (const auto& r : results) EXPECT_GE(r.range.start.seconds(), 5.0) << r.text;

  // A transcriber that asked for neither partials nor time ranges gets the
  // same final only, without a range.
  const auto plain = drain(*plainT);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].text, final.text);
  EXPECT_TRUE(plain[0].isFinal);
  EXPECT_FALSE(plain[0].range.start.isValid());
}

TEST_F(EngineTest, FinalisingEndsTheLastUtteranceWithAFinal) {
  // Speech right up to the end of the input: no pause ends the utterance.
  const auto sentence = test::synthesise(kSchedule, "rms");
  auto s = speech();
  auto t = s->makeTranscriber("en-US", live());
  auto analyzer = s->makeAnalyzer({t});
  feed(*analyzer, join({silence(0.5), sentence}), 0, /*stereoInt16=*/true);
  const auto results = drain(*t);
  ASSERT_FALSE(results.empty());
  ASSERT_TRUE(results.back().isFinal);
  EXPECT_GE(test::wordOverlap(kSchedule, results.back().text), 0.6) << results.back().text;
}

// The live search prunes word ends hard, and on some audio the lattice it
// leaves has no path from the utterance's start to its end, so the lattice
// pass at the end finds no hypothesis at all. The fixture is such audio: a
// user's sentence as it came out of the echo canceller in a meeting, which
// used to give an empty final, the whole sentence lost.
TEST_F(EngineTest, ASentenceWhoseLatticeHasNoPathStillGetsItsWords) {
  const std::string said = "good morning everyone and thank you for joining the call";
  const auto audio = test::recording("lattice-without-path.wav");
  ASSERT_GT(audio.size(), std::size_t(4 * kRate));
  auto s = speech();
  auto t = s->makeTranscriber("en_US", live());
  auto analyzer = s->makeAnalyzer({t});
  feed(*analyzer, audio);
  std::string heard;
  for (const auto& r : finals(drain(*t))) heard += r.text + " ";
  EXPECT_GE(test::wordOverlap(said, heard), 0.6) << heard;
}

TEST_F(EngineTest, EachUtteranceGetsItsOwnFinalInOrder) {
  const auto first = test::synthesise(kBudget, "slt");
  const auto second = test::synthesise(kSchedule, "awb");
  auto s = speech();
  auto t = s->makeTranscriber("en", accurate());  // the full search, with its own final pass
  auto analyzer = s->makeAnalyzer({t});
  feed(*analyzer, join({silence(1), first, silence(1.5), second, silence(1.5)}));
  const auto f = finals(drain(*t));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_GE(test::wordOverlap(kBudget, f[0].text), 0.6) << f[0].text;
  EXPECT_GE(test::wordOverlap(kSchedule, f[1].text), 0.6) << f[1].text;
  const double firstEnd = f[0].range.start.seconds() + f[0].range.duration.seconds();
  const double secondStart = 1.0 + double(first.size()) / kRate + 1.5;
  EXPECT_LE(firstEnd, secondStart);
  EXPECT_GE(f[1].range.start.seconds(), secondStart);
}

// The caller says which utterances were the speaker (a track: not the
// faint echo a canceller left). One that was not teaches the decoder
// nothing: the sentence after it decodes exactly as after silence. The
// caller is asked about every final, with its time range, on the
// analyzer's thread, and still receives the rejected one.
TEST_F(EngineTest, AnUtteranceTheCallerRejectsTeachesTheDecoderNothing) {
  auto hum = join({silence(0.3), test::synthesise(kBudget, "kal16"), silence(0.5)});
  for (std::size_t i = 0; i < hum.size(); ++i)
    hum[i] = 0.05f * hum[i] + 0.2f * float(std::sin(0.047 * double(i)));  // 120 Hz
  const auto sentence = join({silence(0.5), test::synthesise(kSchedule, "awb"), silence(1.2)});
  const double humEnd = double(hum.size()) / kRate;
  auto run = [&](const std::vector<float>& first, TranscriberOptions options) {
    auto s = speech();
    auto t = s->makeTranscriber("en_US", options);
    auto analyzer = s->makeAnalyzer({t});
    feed(*analyzer, join({first, sentence}));
    return finals(drain(*t));
  };
  std::vector<TranscriptionResult> asked;
  TranscriberOptions rejecting = live();
  rejecting.adaptsTo = [&](const TranscriptionResult& r) {
    asked.push_back(r);
    return r.range.start.seconds() >= humEnd;
  };
  const auto afterRejected = run(hum, rejecting);
  const auto afterSilence = run(silence(humEnd), live());
  ASSERT_FALSE(afterRejected.empty());
  ASSERT_FALSE(afterSilence.empty());
  EXPECT_EQ(afterRejected.back().text, afterSilence.back().text);
  EXPECT_GE(test::wordOverlap(kSchedule, afterSilence.back().text), 0.6) << afterSilence.back().text;
  // Asked about the hum and the sentence, each with its range.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_LT(asked.front().range.start.seconds(), humEnd);
  EXPECT_GE(asked.back().range.start.seconds(), humEnd);
  for (const auto& r : asked) EXPECT_TRUE(r.isFinal && r.range.duration.isNumeric());
  EXPECT_LT(afterRejected.front().range.start.seconds(), humEnd) << "the rejected final was still delivered";
}

TEST_F(EngineTest, ContinuousTalkIsCutIntoFinals) {
  EngineSettings settings;
  settings.longestUtterance = std::chrono::seconds(4);
  const std::string text = std::string(kBudget) + " and " + kSchedule + " and " + kBudget;
  const auto talk = test::synthesise(text, "slt");
  ASSERT_GT(talk.size(), std::size_t(8 * kRate));
  auto s = speech(settings);
  auto t = s->makeTranscriber("en_US", live());
  auto analyzer = s->makeAnalyzer({t});
  feed(*analyzer, join({silence(0.5), talk, silence(1.5)}));
  const auto f = finals(drain(*t));
  ASSERT_GE(f.size(), 3u);
  std::string all;
  for (const auto& r : f) {
    EXPECT_LE(r.range.duration.seconds(), 4.3) << r.text;
    all += r.text + " ";
  }
  EXPECT_GE(test::wordOverlap(text, all), 0.5) << all;
}

// Each final carries the audio of its speech with the margins asked for,
// cut from the input as it came, also after talk long enough that the
// oldest audio has been let go meanwhile: within a margin more than the
// margins around its words, and the last one (ended by the pause) a whole
// margin of the pause after its speech.
TEST_F(EngineTest, AFinalCarriesItsAudioWithTheMargins) {
  EngineSettings settings;
  settings.longestUtterance = std::chrono::seconds(4);
  const std::string text = std::string(kBudget) + " and " + kSchedule + " and " + kBudget;
  const auto input = join({silence(0.5), test::synthesise(text, "slt"), silence(1.5)});
  ASSERT_GT(input.size(), std::size_t(10 * kRate));
  TranscriberOptions options = live();
  options.utteranceAudioMargin = 0.25;
  auto s = speech(settings);
  auto t = s->makeTranscriber("en_US", options);
  auto analyzer = s->makeAnalyzer({t});
  feed(*analyzer, input);
  const auto f = finals(drain(*t));
  ASSERT_GE(f.size(), 3u);
  const std::int64_t margin = kRate / 4;
  for (const auto& r : f) {
    ASSERT_TRUE(r.audio) << r.text;
    EXPECT_EQ(r.audioRate, kRate);
    const std::vector<float>& audio = *r.audio;
    const std::int64_t begin = r.range.start.value, end = begin + r.range.duration.value;
    // Where in the input it was cut from: found by its first loud sample.
    const auto loud = std::find_if(audio.begin(), audio.end(), [](float x) { return std::abs(x) > 1e-3f; });
    ASSERT_NE(loud, audio.end()) << r.text;
    const auto k = loud - audio.begin();
    std::int64_t from = -1;
    for (std::int64_t at = std::max<std::int64_t>(0, begin - 2 * margin); at < end && from < 0; ++at) {
      if (at + std::int64_t(audio.size()) <= std::int64_t(input.size()) && input[std::size_t(at + k)] == *loud &&
          std::equal(audio.begin(), audio.end(), input.begin() + at)) {
        from = at;
      }
    }
    ASSERT_GE(from, 0) << "not a piece of the input as it came: " << r.text;
    EXPECT_LE(from + std::int64_t(audio.size()), end + 2 * margin) << r.text;
  }
  // Its last margin is the pause; the sample before it, speech.
  const std::vector<float>& last = *f.back().audio;
  ASSERT_GT(last.size(), std::size_t(2 * margin));
  const auto pause = last.end() - margin;
  auto loudest = [](auto from, auto to) {
    float m = 0;
    for (auto it = from; it != to; ++it) m = std::max(m, std::abs(*it));
    return m;
  };
  const float peak = loudest(last.begin(), pause), tail = loudest(pause, last.end());
  EXPECT_LE(tail, 0.02f * peak) << "the last utterance ends a whole margin after its speech";
  EXPECT_GE(std::abs(*(pause - 1)), 0.004f * peak);
}

TEST_F(EngineTest, StartFailsWithoutAModelAndFinalisingStillEndsTheResults) {
  auto s = speech();
  auto t = s->makeTranscriber("fr_FR", live());
  auto analyzer = s->makeAnalyzer({t});
  auto failure = analyzer->start(std::make_shared<InputSequence>());
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->description.find("fr_FR"), std::string::npos);
  EXPECT_EQ(analyzer->finalizeAndFinishThroughEndOfInput(), std::nullopt);
  EXPECT_TRUE(drain(*t).empty());
}

TEST_F(EngineTest, DroppingAnAnalyzerMidStreamStopsItsWorker) {
  auto s = speech();
  auto t = s->makeTranscriber("en_US", live());
  auto input = std::make_shared<InputSequence>();
  {
    auto analyzer = s->makeAnalyzer({t});
    ASSERT_EQ(analyzer->start(input), std::nullopt);
    auto buffer = PCMBuffer::make(*AudioFormat::make(SampleType::float32, kRate, 1, false), 1600);
    buffer->setFrameLength(1600);
    input->yield(AnalyzerInput{buffer, MediaTime::make(0, kRate)});
  }  // never finalised: the destructor must neither hang nor leave the thread
  EXPECT_TRUE(input->closed());
  EXPECT_TRUE(drain(*t).empty());
}

}  // namespace
}  // namespace ostrel::platform::sphinx
