/*
 * Wraps a live engine so that callers see a single speech engine whose finals may be decoded a
 * second time. TwoPassSpeech hands out Transcriber wrappers and takes them off again before it
 * calls the live engine. When an Analyzer starts, each wrapper gets a Pipeline: a reader thread
 * moves the live results into it and, if there is a final recogniser, a decoder thread works on
 * its finals. Inventory merges the model states of both engines. A locale that only the final
 * engine can serve goes to VoiceTranscriber and VoiceAnalyzer instead.
 */
#include "backends/two_pass/two_pass_speech.hpp"

#include <mutex>
#include <thread>

#include "platform/guard.hpp"
#include "backends/two_pass/pipeline.hpp"
#include "backends/two_pass/voice_analyzer.hpp"

namespace ostrel::platform::twopass {

namespace {

constexpr std::int64_t kMisuse = 7301;

// Two result sequences meet here: the live transcriber's, which the analyzer's reader consumes,
// and results_, which the pipeline fills and the caller reads.
class Transcriber final : public SpeechTranscriber {
 public:
  Transcriber(std::shared_ptr<SpeechTranscriber> live, TranscriberOptions options)
      : live_(std::move(live)), options_(std::move(options)) {}
  const std::string& locale() const override { return live_->locale(); }
  std::shared_ptr<ResultSequence> results() override { return results_; }

  const std::shared_ptr<SpeechTranscriber>& live() const { return live_; }
  const TranscriberOptions& options() const { return options_; }

 private:
  std::shared_ptr<SpeechTranscriber> live_;
  TranscriberOptions options_;  // as asked; the live transcriber also keeps audio
  std::shared_ptr<ResultSequence> results_ = std::make_shared<ResultSequence>();
};

// The reader and decoder threads hold shared pointers to what they use and never touch the
// analyzer itself, so joining them while mutex_ is held cannot deadlock on it.
class Analyzer final : public SpeechAnalyzer {
 public:
  Analyzer(std::shared_ptr<SpeechAnalyzer> live, std::vector<std::shared_ptr<Transcriber>> ours,
           std::shared_ptr<FinalEngine> engine, std::shared_ptr<Clock> clock, Settings settings)
      : live_(std::move(live)),
        ours_(std::move(ours)),
        engine_(std::move(engine)),
        clock_(std::move(clock)),
        settings_(settings) {}

  ~Analyzer() override {
    std::lock_guard lock(mutex_);
    // The live analyzer goes first: its results then end, and so do the
    // readers.
    live_.reset();
    // A reader leaves its loop only when next() gives something other than a result, so the
    // sequences are cancelled before the joins.
    for (const auto& t : ours_) t->live()->results()->cancel();
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    // Wakes a decoder that is blocked in takeNext(). One that is inside recognize() finishes that
    // utterance first, and the join waits for it.
    for (const auto& p : pipelines_) p->stop();
    if (decoder_.joinable()) decoder_.join();
  }

  Failure start(std::shared_ptr<InputSequence> input) override {
    std::lock_guard lock(mutex_);
    if (started_) return Error{kDomain, kMisuse, "The analyzer cannot start twice"};
    // Set before anything can fail, so an analyzer whose live start failed refuses a second start
    // as well.
    started_ = true;
    // Made before the live engine starts, because the pipelines must know from their first result
    // whether finals will be decoded.
    std::unique_ptr<FinalRecognizer> recognizer = finalPass();
    if (Failure failure = live_->start(std::move(input))) return failure;
    if (!recognizer) finalModel_ = live_->finalModel();
    for (const auto& t : ours_) {
      {
        // Only this step changes pipelines_, so the extra lock is needed here against backlog().
        // Other reads are covered by mutex_.
        std::lock_guard pipelines(pipelinesMutex_);
        // The second argument must match whether a decoder is started below: with true and no
        // decoder, finals would sit in the queue until hurry().
        pipelines_.push_back(
            std::make_shared<Pipeline>(t->results(), recognizer != nullptr, settings_, t->options().vocabulary));
      }
      readers_.emplace_back([results = t->live()->results(), pipeline = pipelines_.back()] {
        guarded("speech", [&] { read(*results, *pipeline); });
      });
    }
    // A recogniser exists only when there is exactly one transcriber, so the front pipeline is the
    // only one.
    if (recognizer) {
      decoder_ = std::thread([recognizer = std::shared_ptr<FinalRecognizer>(std::move(recognizer)),
                              pipeline = pipelines_.front()] {
        guarded("speech", [&] { runFinalPass(*recognizer, *pipeline); });
      });
    }
    return std::nullopt;
  }

  Failure finalizeAndFinishThroughEndOfInput() override {
    std::lock_guard lock(mutex_);
    // Without a start there are no pipelines to end the callers' sequences, so they are finished
    // directly.
    if (!started_) {
      for (const auto& t : ours_) t->results()->finish();
      return live_->finalizeAndFinishThroughEndOfInput();
    }
    Failure failure = live_->finalizeAndFinishThroughEndOfInput();
    // A live engine that failed to finish may leave its sequences open.
    if (failure) {
      for (const auto& t : ours_) t->live()->results()->cancel();
    }
    // The readers are joined first because they make the endLive() call that a pipeline needs
    // before it can close. The stopWait period therefore begins after the live results have ended.
    // The joinable() test lets the destructor go over the same threads later.
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    closeWithin(pipelines_, *clock_, settings_.stopWait);
    return failure;
  }

  std::vector<Error> notices() const override {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  std::string finalModel() const override {
    std::lock_guard lock(mutex_);
    return finalModel_;
  }

  std::chrono::microseconds backlog() const override {
    // Not mutex_: a finalisation holds that while it waits, and the health
    // check must not wait with it.
    std::lock_guard lock(pipelinesMutex_);
    return waitingAudio(pipelines_);
  }

 private:
  // The final pass's recogniser for this analysis: only for one transcriber
  // whose locale the final engine has a model for.
  std::unique_ptr<FinalRecognizer> finalPass() {
    // Returns null when the analysis has to do with the live finals. On the way it records either
    // a notice or the model's name, so the caller must hold mutex_.
    if (!engine_ || ours_.size() != 1) return nullptr;
    const std::string& locale = ours_.front()->locale();
    // Nothing to say where no model is even offered for the locale; a model
    // offered but missing (its download failed) is said.
    if (engine_->status(locale) == AssetStatus::unsupported) return nullptr;
    auto made = engine_->makeRecognizer(locale, ours_.front()->options().vocabulary);
    if (auto* error = std::get_if<Error>(&made)) {
      notices_.push_back(*error);
      return nullptr;
    }
    auto recognizer = std::move(std::get<std::unique_ptr<FinalRecognizer>>(made));
    finalModel_ = recognizer->model();
    return recognizer;
  }

  static void read(ResultSequence& results, Pipeline& pipeline) {
    for (;;) {
      auto next = results.next();
      if (auto* r = std::get_if<TranscriptionResult>(&next)) {
        pipeline.add(std::move(*r));
        continue;
      }
      // Whatever is neither a result nor an error counts as a normal end and is passed on as an
      // empty failure.
      Failure error;
      if (auto* e = std::get_if<Error>(&next)) error = *e;
      pipeline.endLive(std::move(error));
      return;
    }
  }

  // Held for the whole of start() and of the finalisation, so notices() and finalModel() wait
  // while either runs.
  mutable std::mutex mutex_;
  std::shared_ptr<SpeechAnalyzer> live_;
  std::vector<std::shared_ptr<Transcriber>> ours_;
  std::shared_ptr<FinalEngine> engine_;
  std::shared_ptr<Clock> clock_;
  const Settings settings_;
  bool started_ = false;
  mutable std::mutex pipelinesMutex_;  // pipelines_ against backlog()
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
  std::vector<std::thread> readers_;
  std::thread decoder_;
  std::vector<Error> notices_;
  std::string finalModel_;
};

// A request that installs a live engine's model and then the final pass's,
// or the final pass's alone. The final pass's failure does not fail a start
// the live engine can serve: the final pass remembers why, and the analysis
// says so when it starts.
class Installation final : public AssetInstallationRequest {
 public:
  // `finals` must not be null, as it is used without a check; `live` may be. installationRequest()
  // keeps to this by creating the object only when it has a request for the final pass.
  Installation(std::shared_ptr<AssetInstallationRequest> live, std::shared_ptr<AssetInstallationRequest> finals)
      : live_(std::move(live)), finals_(std::move(finals)) {}

  double fractionCompleted() override {
    if (!live_) return finals_->fractionCompleted();
    // Both downloads weigh the same whatever their size: a finished live model and a half-loaded
    // final one give (1.0 + 0.5) / 2 = 0.75.
    return (live_->fractionCompleted() + finals_->fractionCompleted()) / 2;
  }
  Failure downloadAndInstall() override {
    if (live_) {
      // A live failure returns before the final pass's download begins, since that model is only
      // an addition here.
      if (Failure failure = live_->downloadAndInstall()) return failure;
    }
    finals_->downloadAndInstall();
    return std::nullopt;
  }
  void cancel() override {
    if (live_) live_->cancel();
    finals_->cancel();
  }

 private:
  std::shared_ptr<AssetInstallationRequest> live_;  // none when installed
  std::shared_ptr<AssetInstallationRequest> finals_;
};

// The live engine's inventory, with the final pass's models: installed when
// both engines have theirs, to download while either offers one, and the
// languages only the final pass knows.
class Inventory final : public AssetInventory {
 public:
  Inventory(std::shared_ptr<Speech> live, std::shared_ptr<FinalEngine> finals)
      : live_(std::move(live)), finals_(std::move(finals)) {}

  AssetStatus status(const Modules& modules) override {
    const AssetStatus live = live_->assets().status(modules);
    if (!finals_ || modules.empty()) return live;
    // The first module's locale stands for all of them when the final engine is asked.
    const AssetStatus finals = finals_->status(modules.front()->locale());
    if (live == AssetStatus::unsupported) return finals;
    // An installed live model with a final model still on offer is reported as supported, so that
    // a caller goes on to request the missing one. If the final engine has nothing for the locale,
    // the live status stands and the result is installed.
    if (live == AssetStatus::installed && finals == AssetStatus::supported) return AssetStatus::supported;
    return live;
  }

  std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const Modules& modules) override {
    if (!finals_ || modules.empty()) return live_->assets().installationRequest(modules);
    const std::string& locale = modules.front()->locale();
    const AssetStatus live = live_->assets().status(modules);
    const AssetStatus finals = finals_->status(locale);
    // Only the final pass knows the language: its model is the one needed.
    if (live == AssetStatus::unsupported && finals != AssetStatus::unsupported) {
      return finals_->installationRequest(locale);
    }
    std::shared_ptr<AssetInstallationRequest> liveRequest;
    if (live != AssetStatus::installed) {
      auto answer = live_->assets().installationRequest(modules);
      // An error from the live engine ends the request, while one from the final engine below is
      // passed over, because the live engine can work alone.
      if (auto* error = std::get_if<Error>(&answer)) return *error;
      liveRequest = std::get<std::shared_ptr<AssetInstallationRequest>>(answer);
    }
    std::shared_ptr<AssetInstallationRequest> finalsRequest;
    if (finals == AssetStatus::supported) {
      auto answer = finals_->installationRequest(locale);
      if (auto* r = std::get_if<std::shared_ptr<AssetInstallationRequest>>(&answer)) finalsRequest = *r;
    }
    // This is a null request when the live model is installed and the final engine has nothing to
    // download.
    if (!finalsRequest) return liveRequest;
    return std::make_shared<Installation>(std::move(liveRequest), std::move(finalsRequest));
  }

  // The inventory is asked about modules, not locales, so a probe stands in for a transcriber of
  // this locale.
  bool liveServes(const std::string& locale) {
    return live_->assets().status({live_->makeProbe(locale)}) != AssetStatus::unsupported;
  }

 private:
  std::shared_ptr<Speech> live_;
  std::shared_ptr<FinalEngine> finals_;
};

class TwoPassSpeech final : public Speech {
 public:
  TwoPassSpeech(std::shared_ptr<Speech> live, std::shared_ptr<FinalEngine> finals, std::shared_ptr<Clock> clock,
                Settings settings)
      : live_(std::move(live)),
        finals_(std::move(finals)),
        clock_(std::move(clock)),
        settings_(settings),
        inventory_(live_, finals_) {}

  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override {
    // The voice path needs both conditions: the live engine does not serve the locale, and the
    // final engine names a model for it. Otherwise the live engine gets the request, even for a
    // locale it may not support.
    if (!inventory_.liveServes(locale) && finals_ && !finals_->modelFor(locale).empty()) {
      return std::make_shared<VoiceTranscriber>(locale, options);
    }
    TranscriberOptions live = options;
    // Only the live engine's copy of the options gets the margin; the wrapper keeps what the
    // caller asked for. The pipeline decodes a final again only if it carries audio.
    live.utteranceAudioMargin = settings_.margin;
    return std::make_shared<Transcriber>(live_->makeTranscriber(locale, live), options);
  }

  std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) override {
    return live_->makeProbe(locale);
  }

  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override {
    if (modules.size() == 1) {
      if (auto voice = std::dynamic_pointer_cast<VoiceTranscriber>(modules.front())) {
        return std::make_shared<VoiceAnalyzer>(std::move(voice), finals_, clock_, settings_);
      }
    }
    std::vector<std::shared_ptr<Transcriber>> ours;
    for (const auto& m : modules) {
      // Modules of other kinds are left out of `ours` but still reach the live analyzer through
      // unwrapped(). They do not count towards the one-transcriber limit of the final pass.
      if (auto t = std::dynamic_pointer_cast<Transcriber>(m)) ours.push_back(std::move(t));
    }
    return std::make_shared<Analyzer>(live_->makeAnalyzer(unwrapped(modules)), std::move(ours), finals_, clock_,
                                      settings_);
  }

  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override {
    for (const auto& m : modules) {
      if (std::dynamic_pointer_cast<VoiceTranscriber>(m)) {
        return AudioFormat::make(SampleType::float32, kVoiceRate, 1, false);
      }
    }
    return live_->bestAvailableAudioFormat(unwrapped(modules));
  }

  AssetInventory& assets() override { return inventory_; }

 private:
  // The live engine must be given the transcribers it made itself, not the wrappers. Other modules
  // pass through unchanged, and the order is kept.
  static Modules unwrapped(const Modules& modules) {
    Modules live;
    for (const auto& m : modules) {
      auto t = std::dynamic_pointer_cast<Transcriber>(m);
      live.push_back(t ? t->live() : m);
    }
    return live;
  }

  std::shared_ptr<Speech> live_;
  std::shared_ptr<FinalEngine> finals_;
  std::shared_ptr<Clock> clock_;
  Settings settings_;
  // Must stay declared after live_ and finals_: members are initialised in order of declaration,
  // and this one is built from those two.
  Inventory inventory_;
};

}  // namespace

// `finals` may be null. Status and installation then come from the live engine alone, and its
// finals pass through undecoded.
std::shared_ptr<Speech> make(std::shared_ptr<Speech> live, std::shared_ptr<FinalEngine> finals,
                             std::shared_ptr<Clock> clock, Settings settings) {
  return std::make_shared<TwoPassSpeech>(std::move(live), std::move(finals), std::move(clock), settings);
}

}  // namespace ostrel::platform::twopass
