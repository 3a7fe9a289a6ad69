#include "backends/two_pass/two_pass_speech.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/guard.hpp"

namespace ostrel::platform::twopass {

namespace {

constexpr std::int64_t kMisuse = 7301;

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

// The results of one transcriber in delivery order, with the finals that
// still wait for (or are in) the final pass.
class Pipeline {
 public:
  enum class State { partial, waiting, decoding, ready };
  struct Pending {
    TranscriptionResult result;
    State state = State::partial;
    std::uint64_t id = 0;
  };

  Pipeline(std::shared_ptr<ResultSequence> out, bool decoded, const Settings& settings)
      : out_(std::move(out)), decoded_(decoded), settings_(settings) {}

  // From the reader: the live engine's next result.
  void add(TranscriptionResult result) {
    std::lock_guard lock(mutex_);
    Pending p{std::move(result), State::partial, next_++};
    if (p.result.isFinal) {
      const bool hasAudio = p.result.audio && !p.result.audio->empty() && p.result.audioRate > 0;
      p.state = decoded_ && hasAudio && !hurry_ ? State::waiting : State::ready;
    }
    queue_.push_back(std::move(p));
    catchUp();
    pump();
  }

  // From the reader: the live engine's results have ended (or failed).
  void endLive(Failure error) {
    std::lock_guard lock(mutex_);
    liveEnded_ = true;
    liveError_ = std::move(error);
    if (liveError_) writeLiveTexts();
    pump();
  }

  // The wait at the end is over: whatever still waits for the final pass is
  // written from the live one.
  void hurry() {
    std::lock_guard lock(mutex_);
    hurry_ = true;
    writeLiveTexts();
    pump();
  }

  // Blocks until a final is due for the final pass (its audio and id are
  // handed out), or the pipeline has nothing more to decode.
  bool takeNext(std::shared_ptr<const std::vector<float>>& audio, int& rate, std::uint64_t& id) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (quit_ || closed_) return false;
      // Only the first final can be due: everything before it is delivered.
      for (auto& p : queue_) {
        if (p.state == State::partial) continue;
        if (p.state == State::waiting) {
          p.state = State::decoding;
          audio = p.result.audio;
          rate = p.result.audioRate;
          id = p.id;
          return true;
        }
        break;
      }
      changed_.wait(lock);
    }
  }

  // The final pass's text for the final handed out as `id`; dropped when the
  // live text was written meanwhile.
  void decoded(std::uint64_t id, const FinalText& text) {
    std::lock_guard lock(mutex_);
    for (auto& p : queue_) {
      if (p.id != id) continue;
      if (p.state == State::decoding) {
        p.result.text = text.speech ? text.text : std::string();
        p.state = State::ready;
      }
      break;
    }
    pump();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    changed_.notify_all();
  }

  // Until every result is delivered and the sequence has ended.
  void waitClosed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
  }

 private:
  // Delivers from the front what is ready, and ends the sequence once the
  // live engine has ended and nothing waits.
  void pump() {
    while (!queue_.empty()) {
      Pending& head = queue_.front();
      if (head.state == State::waiting || head.state == State::decoding) break;
      TranscriptionResult r = std::move(head.result);
      r.audio.reset();
      r.audioRate = 0;
      out_->yield(std::move(r));
      queue_.pop_front();
    }
    if (queue_.empty() && liveEnded_ && !closed_) {
      closed_ = true;
      if (liveError_) {
        out_->fail(*liveError_);
      } else {
        out_->finish();
      }
    }
    changed_.notify_all();
  }

  // The oldest finals still waiting give way to the live pass's text while
  // more than `behind` seconds of them wait before the newest one: a long
  // utterance on its own is no backlog.
  void catchUp() {
    double waiting = 0;
    Pending* newest = nullptr;
    for (auto& p : queue_) {
      if (p.state != State::waiting) continue;
      if (newest) waiting += seconds(newest->result);
      newest = &p;
    }
    for (auto& p : queue_) {
      if (waiting <= settings_.behind) break;
      if (p.state != State::waiting || &p == newest) continue;
      waiting -= seconds(p.result);
      p.state = State::ready;
    }
  }

  void writeLiveTexts() {
    for (auto& p : queue_) {
      if (p.state == State::waiting || p.state == State::decoding) p.state = State::ready;
    }
  }

  static double seconds(const TranscriptionResult& r) {
    return r.audio && r.audioRate > 0 ? double(r.audio->size()) / r.audioRate : 0.0;
  }

  std::shared_ptr<ResultSequence> out_;
  const bool decoded_;
  const Settings settings_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  std::uint64_t next_ = 0;
  bool liveEnded_ = false;
  Failure liveError_;
  bool hurry_ = false;
  bool quit_ = false;
  bool closed_ = false;
};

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
    for (const auto& t : ours_) t->live()->results()->cancel();
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    for (const auto& p : pipelines_) p->stop();
    if (decoder_.joinable()) decoder_.join();
  }

  Failure start(std::shared_ptr<InputSequence> input) override {
    std::lock_guard lock(mutex_);
    if (started_) return Error{kDomain, kMisuse, "The analyzer cannot start twice"};
    started_ = true;
    std::unique_ptr<FinalRecognizer> recognizer = finalPass();
    if (Failure failure = live_->start(std::move(input))) return failure;
    if (!recognizer) finalModel_ = live_->finalModel();
    for (const auto& t : ours_) {
      pipelines_.push_back(std::make_shared<Pipeline>(t->results(), recognizer != nullptr, settings_));
      readers_.emplace_back([results = t->live()->results(), pipeline = pipelines_.back()] {
        guarded("speech", [&] { read(*results, *pipeline); });
      });
    }
    if (recognizer) {
      decoder_ = std::thread([recognizer = std::shared_ptr<FinalRecognizer>(std::move(recognizer)),
                              pipeline = pipelines_.front()] {
        guarded("speech", [&] { decode(*recognizer, *pipeline); });
      });
    }
    return std::nullopt;
  }

  Failure finalizeAndFinishThroughEndOfInput() override {
    std::lock_guard lock(mutex_);
    if (!started_) {
      for (const auto& t : ours_) t->results()->finish();
      return live_->finalizeAndFinishThroughEndOfInput();
    }
    Failure failure = live_->finalizeAndFinishThroughEndOfInput();
    // A live engine that failed to finish may leave its sequences open.
    if (failure) {
      for (const auto& t : ours_) t->live()->results()->cancel();
    }
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    std::vector<std::shared_ptr<Pipeline>> pipelines = pipelines_;
    auto deadline = clock_->once(settings_.stopWait, [pipelines] {
      for (const auto& p : pipelines) p->hurry();
    });
    for (const auto& p : pipelines_) p->waitClosed();
    deadline->cancel();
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

 private:
  // The final pass's recogniser for this analysis: only for one transcriber
  // whose locale the final engine has a model for.
  std::unique_ptr<FinalRecognizer> finalPass() {
    if (!engine_ || ours_.size() != 1) return nullptr;
    const std::string& locale = ours_.front()->locale();
    const std::string model = engine_->modelFor(locale);
    if (model.empty()) return nullptr;
    auto made = engine_->makeRecognizer(locale, ours_.front()->options().vocabulary);
    if (auto* error = std::get_if<Error>(&made)) {
      notices_.push_back(*error);
      return nullptr;
    }
    finalModel_ = model;
    return std::move(std::get<std::unique_ptr<FinalRecognizer>>(made));
  }

  static void read(ResultSequence& results, Pipeline& pipeline) {
    for (;;) {
      auto next = results.next();
      if (auto* r = std::get_if<TranscriptionResult>(&next)) {
        pipeline.add(std::move(*r));
        continue;
      }
      Failure error;
      if (auto* e = std::get_if<Error>(&next)) error = *e;
      pipeline.endLive(std::move(error));
      return;
    }
  }

  static void decode(FinalRecognizer& recognizer, Pipeline& pipeline) {
    std::shared_ptr<const std::vector<float>> audio;
    int rate = 0;
    std::uint64_t id = 0;
    while (pipeline.takeNext(audio, rate, id)) {
      FinalText text;
      bool ok = false;
      // A recogniser that throws leaves this utterance to the live text,
      // and the pass goes on with the next.
      guarded("speech", [&] {
        text = recognizer.recognize(*audio, rate);
        ok = true;
      });
      if (ok) {
        pipeline.decoded(id, text);
      } else {
        pipeline.hurry();
        return;
      }
    }
  }

  mutable std::mutex mutex_;
  std::shared_ptr<SpeechAnalyzer> live_;
  std::vector<std::shared_ptr<Transcriber>> ours_;
  std::shared_ptr<FinalEngine> engine_;
  std::shared_ptr<Clock> clock_;
  const Settings settings_;
  bool started_ = false;
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
  std::vector<std::thread> readers_;
  std::thread decoder_;
  std::vector<Error> notices_;
  std::string finalModel_;
};

class TwoPassSpeech final : public Speech {
 public:
  TwoPassSpeech(std::shared_ptr<Speech> live, std::shared_ptr<FinalEngine> finals, std::shared_ptr<Clock> clock,
                Settings settings)
      : live_(std::move(live)), finals_(std::move(finals)), clock_(std::move(clock)), settings_(settings) {}

  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override {
    TranscriberOptions live = options;
    live.utteranceAudioMargin = settings_.margin;
    return std::make_shared<Transcriber>(live_->makeTranscriber(locale, live), options);
  }

  std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) override {
    return live_->makeProbe(locale);
  }

  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override {
    std::vector<std::shared_ptr<Transcriber>> ours;
    for (const auto& m : modules) {
      if (auto t = std::dynamic_pointer_cast<Transcriber>(m)) ours.push_back(std::move(t));
    }
    return std::make_shared<Analyzer>(live_->makeAnalyzer(unwrapped(modules)), std::move(ours), finals_, clock_,
                                      settings_);
  }

  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override {
    return live_->bestAvailableAudioFormat(unwrapped(modules));
  }

  AssetInventory& assets() override { return live_->assets(); }

 private:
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
};

}  // namespace

std::shared_ptr<Speech> make(std::shared_ptr<Speech> live, std::shared_ptr<FinalEngine> finals,
                             std::shared_ptr<Clock> clock, Settings settings) {
  return std::make_shared<TwoPassSpeech>(std::move(live), std::move(finals), std::move(clock), settings);
}

}  // namespace ostrel::platform::twopass
