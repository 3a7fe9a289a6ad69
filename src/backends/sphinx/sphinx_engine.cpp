#include "backends/sphinx/sphinx_engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/audio_history.hpp"
#include "audio/mixdown.hpp"
#include "platform/guard.hpp"
#include "backends/sphinx/timeline.hpp"

namespace ostrel::platform::sphinx {

namespace {

constexpr std::int64_t kNoModel = 7001;
constexpr std::int64_t kDecodeFailed = 7002;
constexpr std::int64_t kMisuse = 7003;
constexpr std::int64_t kRecognitionFailed = 7004;

struct Output {
  std::shared_ptr<ResultSequence> results;
  TranscriberOptions options;
};

// One analysis run on the worker thread: the decoder, the speech state and
// the mapping back to the input stamps.
class Recognition {
 public:
  Recognition(std::unique_ptr<ModelCache::Lease> lease, std::vector<Output> outputs,
              const EngineSettings& settings)
      : lease_(std::move(lease)),
        decoder_(&lease_->decoder()),
        outputs_(std::move(outputs)),
        timeline_(decoder_->sampleRate()) {
    const std::int64_t rate = decoder_->sampleRate();
    partialInterval_ = rate * settings.partialInterval.count() / 1000;
    longestUtterance_ = rate * settings.longestUtterance.count();
    chunk_ = decoder_->samplesPerFrame() * 10;
    std::int64_t audioMargin = -1;  // none kept
    for (const auto& o : outputs_) {
      wantsPartials_ = wantsPartials_ || o.options.volatileResults;
      audioMargin = std::max(audioMargin, std::int64_t(std::lround(o.options.utteranceAudioMargin * rate)));
    }
    if (audioMargin >= 0) history_.emplace(int(rate), longestUtterance_, audioMargin);
  }

  // Until the input ends; then the last utterance's final result and the
  // end (or failure) of every result sequence.
  Failure run(InputSequence& input) {
    for (;;) {
      auto next = input.next();
      if (auto* in = std::get_if<AnalyzerInput>(&next)) {
        // After a decoder failure the input is still drained, so that the
        // capture side's queue does not grow for nothing.
        if (!broken_) consume(*in);
        continue;
      }
      Failure inputError;
      if (auto* e = std::get_if<Error>(&next)) inputError = *e;
      if (!broken_) {
        std::lock_guard decoding(lease_->decoding());
        finishUtterance(false);
      }
      if (broken_) return broken_;  // the sequences already failed
      for (auto& o : outputs_) {
        if (inputError) {
          o.results->fail(*inputError);
        } else {
          o.results->finish();
        }
      }
      return inputError;
    }
  }

 private:
  void consume(const AnalyzerInput& in) {
    if (!in.buffer || !toMono(*in.buffer)) return;
    timeline_.append(fed_, in.bufferStartTime);
    // The recent audio that a final may carry along, from fed_ on.
    if (history_) history_->append(mono_);
    std::lock_guard decoding(lease_->decoding());
    for (std::size_t at = 0; at < samples_.size() && !broken_; at += chunk_) {
      step(samples_.data() + at, std::min<std::size_t>(chunk_, samples_.size() - at));
    }
    // Keep the stamps an utterance still being decoded may refer to.
    timeline_.forgetBefore(fed_ - longestUtterance_ - 10 * decoder_->sampleRate());
  }

  // Mixes any channel layout of float32 or int16 down to 16-bit mono.
  // Inputs at another rate than the decoder's cannot be decoded: dropped.
  bool toMono(const PCMBuffer& buffer) {
    const AudioFormat& f = buffer.format();
    if (std::lround(f.sampleRate) != decoder_->sampleRate() || f.channelCount == 0) return false;
    const std::size_t frames = buffer.frameLength();
    mono_.resize(frames);
    if (!mixdown(buffer, mono_.data())) return false;
    samples_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      samples_[i] = std::int16_t(std::lround(std::clamp(mono_[i], -1.0f, 1.0f) * 32767.0f));
    }
    return frames > 0;
  }

  void step(const std::int16_t* data, std::size_t count) {
    if (!decoder_->process(data, count)) return breakDown();
    fed_ += std::int64_t(count);
    const bool speech = decoder_->inSpeech();
    if (speech && !inSpeech_) {
      inSpeech_ = true;
      speechSince_ = fed_;
    } else if (!speech && inSpeech_) {
      return finishUtterance(true);
    }
    if (!inSpeech_) return;
    // Without a pause there would be no final for minutes: cut.
    if (fed_ - speechSince_ >= longestUtterance_) return finishUtterance(true);
    maybePartial();
  }

  void maybePartial() {
    if (!wantsPartials_) return;
    if (lastPartialAt_ >= 0 && fed_ - lastPartialAt_ < partialInterval_) return;
    std::string text = decoder_->hypothesis();
    if (text.empty() || text == lastPartial_) return;
    deliver(TranscriptionResult{text, rangeOf(decoder_->words()), false});
    lastPartial_ = std::move(text);
    lastPartialAt_ = fed_;
  }

  void finishUtterance(bool restart) {
    if (!decoder_->endUtterance()) return breakDown();
    std::string text = decoder_->hypothesis();
    const std::vector<Word> words = decoder_->words();
    TranscriptionResult final{text, rangeOf(words), true};
    if (history_) {
      const auto [begin, end] = span(words);
      final.audio = history_->slice(begin, end);
      final.audioRate = decoder_->sampleRate();
    }
    // What the utterance taught the decoder is forgotten if it was not the
    // speaker, whether or not it made words.
    if (!adaptsTo(final)) decoder_->forgetUtterance();
    // A final also closes a line whose partials turned out to be noise.
    if (!text.empty() || lastPartialAt_ >= 0) deliver(final);
    inSpeech_ = false;
    lastPartial_.clear();
    lastPartialAt_ = -1;
    if (restart && !decoder_->startUtterance()) breakDown();
  }

  // The utterance's words in decoder samples; the whole speech when it has
  // none.
  std::pair<std::int64_t, std::int64_t> span(const std::vector<Word>& words) const {
    if (words.empty()) return {speechSince_, fed_};
    const std::int64_t perFrame = decoder_->samplesPerFrame();
    return {words.front().startFrame * perFrame, (words.back().endFrame + 1) * perFrame};
  }

  MediaTimeRange rangeOf(const std::vector<Word>& words) const {
    const auto [begin, end] = span(words);
    return timeline_.range(begin, end);
  }

  bool adaptsTo(const TranscriptionResult& result) const {
    for (const auto& o : outputs_) {
      if (o.options.adaptsTo && !o.options.adaptsTo(result)) return false;
    }
    return true;
  }

  void deliver(const TranscriptionResult& source) {
    TranscriptionResult result = source;
    // The session's words come out as it wrote them ("Zoë", not "zoe").
    if (const Vocabulary* v = lease_->vocabulary()) result.text = v->written(result.text);
    for (auto& o : outputs_) {
      if (!result.isFinal && !o.options.volatileResults) continue;
      TranscriptionResult r = result;
      if (!o.options.audioTimeRange) r.range = MediaTimeRange{};
      o.results->yield(std::move(r));
    }
  }

  void breakDown() {
    broken_ = Error{kDomain, kDecodeFailed, "The speech decoder failed"};
    for (auto& o : outputs_) o.results->fail(*broken_);
  }

  std::unique_ptr<ModelCache::Lease> lease_;
  Decoder* decoder_;  // the lease's
  std::vector<Output> outputs_;
  Timeline timeline_;
  std::int64_t partialInterval_ = 0;  // in decoder samples, as are all positions
  std::int64_t longestUtterance_ = 0;
  std::size_t chunk_ = 1600;
  bool wantsPartials_ = false;
  std::optional<AudioHistory> history_;  // only when a final carries its audio

  std::vector<float> mono_;
  std::vector<std::int16_t> samples_;
  std::int64_t fed_ = 0;
  bool inSpeech_ = false;
  std::int64_t speechSince_ = 0;
  std::string lastPartial_;
  std::int64_t lastPartialAt_ = -1;  // none yet in this utterance
  Failure broken_;
};

}  // namespace

SphinxAnalyzer::SphinxAnalyzer(std::vector<std::shared_ptr<SphinxTranscriber>> modules,
                               std::shared_ptr<ModelStore> store, std::shared_ptr<ModelCache> models,
                               EngineSettings settings)
    : modules_(std::move(modules)),
      store_(std::move(store)),
      models_(std::move(models)),
      settings_(std::move(settings)) {}

SphinxAnalyzer::~SphinxAnalyzer() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) {
    input_->cancel();
    worker_.join();
  }
}

Failure SphinxAnalyzer::start(std::shared_ptr<InputSequence> input) {
  std::lock_guard lock(mutex_);
  if (input_ || !input) return Error{kDomain, kMisuse, "The analyzer cannot start twice"};
  if (modules_.empty()) return Error{kDomain, kMisuse, "The analyzer has no transcriber"};
  const std::string& locale = modules_.front()->locale();
  auto model = store_->installedModel(locale);
  if (!model) {
    return Error{kDomain, kNoModel, "No speech model is installed for the locale \"" + locale + "\""};
  }
  modelName_ = "pocketsphinx-" + model->acoustic.filename().string();
  bool fast = false;
  std::vector<Output> outputs;
  for (const auto& m : modules_) {
    fast = fast || m->options().fastResults;
    outputs.push_back(Output{m->results(), m->options()});
  }
  // The transcribers of one analysis share its decoder, and so its words.
  std::vector<std::string> entries;
  for (const auto& m : modules_) {
    const auto& v = m->options().vocabulary;
    entries.insert(entries.end(), v.begin(), v.end());
  }
  std::shared_ptr<const Vocabulary> vocabulary;
  if (!entries.empty()) {
    vocabulary = Vocabulary::make(entries, settings_.pronouncer.get(), settings_.vocabularyLog10Probability);
  }
  auto lease = models_->acquire(*model, fast ? settings_.fastDecoder : settings_.decoder, vocabulary);
  if (auto* e = std::get_if<Error>(&lease)) return *e;
  input_ = std::move(input);
  outcome_ = std::make_shared<Failure>();
  worker_ = std::thread([lease = std::get<std::unique_ptr<ModelCache::Lease>>(std::move(lease)),
                         outputs = std::move(outputs), settings = settings_, input = input_,
                         outcome = outcome_]() mutable {
    guarded("speech", [&] {
      // Until the run returns, its end counts as a failure: a run cut short
      // by an exception is one, and the track then stops waiting for results.
      *outcome = Error{kDomain, kRecognitionFailed, "The recognition ended unexpectedly"};
      if (Failure unready = lease->ready()) {
        for (auto& o : outputs) o.results->fail(*unready);
        // Drained all the same, so that the capture side's queue does not
        // grow for nothing.
        while (std::holds_alternative<AnalyzerInput>(input->next())) {
        }
        *outcome = unready;
        return;
      }
      Recognition recognition(std::move(lease), std::move(outputs), settings);
      *outcome = recognition.run(*input);
    });
  });
  return std::nullopt;
}

std::string SphinxAnalyzer::finalModel() const {
  std::lock_guard lock(mutex_);
  return modelName_;
}

Failure SphinxAnalyzer::finalizeAndFinishThroughEndOfInput() {
  std::lock_guard lock(mutex_);
  if (!input_) {
    // Never started: there is nothing to analyse, only readers to release.
    for (const auto& m : modules_) m->results()->finish();
    return std::nullopt;
  }
  if (worker_.joinable()) worker_.join();
  return *outcome_;
}

}  // namespace ostrel::platform::sphinx
