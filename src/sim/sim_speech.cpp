/*
 * Plays scripted speech recognition and asset downloads. Each started analyzer reads its input on
 * a worker thread, logs it in the shared Journal and yields the results that have come due to the
 * sequences of its modules. A download request blocks on the same Journal until reads of its
 * fraction, a release or a cancel let it go. The engine's own mutex guards scripts and creation
 * records, while the Journal's guards what running objects report; no method here holds both at
 * once. Objects share ownership of the Journal, so they can go on reporting after the engine is
 * gone.
 */
#include "sim/sim_speech.hpp"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "platform/guard.hpp"

namespace ostrel::platform::sim {

// What analyzers and downloads report back, and the latch that releases
// held downloads.
struct SpeechEngine::Journal {
  // Guards the fields below and also the counters that each Request keeps for itself.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ReceivedInput> received;
  std::size_t finalizations = 0;
  bool downloadsReleased = false;
  bool readingHeld = false;
  std::size_t downloadsCancelled = 0;
  std::size_t downloadsStarted = 0;

  // Runs the change under the lock and wakes all waiters, since they wait for different conditions
  // on one variable. A change made without this call could leave a waiter asleep until its limit.
  template <class Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  // The condition runs with the lock held, so it may read Journal fields directly but must not
  // call update(). It is tested before sleeping and once more at the limit, and that last answer
  // is returned.
  template <class Done>
  bool waitFor(std::chrono::milliseconds limit, Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

namespace {

using Journal = SpeechEngine::Journal;

class Transcriber final : public SpeechTranscriber {
 public:
  explicit Transcriber(std::string locale) : locale_(std::move(locale)) {}
  const std::string& locale() const override { return locale_; }
  std::shared_ptr<ResultSequence> results() override { return results_; }

 private:
  std::string locale_;
  std::shared_ptr<ResultSequence> results_ = std::make_shared<ResultSequence>();
};

class Analyzer final : public SpeechAnalyzer {
 public:
  // Keeps the result sequences rather than the modules, so results still reach a sequence whose
  // transcriber has been released.
  Analyzer(std::size_t index, SpeechScript script, Modules modules,
           std::shared_ptr<Journal> journal)
      : index_(index), script_(std::move(script)), journal_(std::move(journal)) {
    for (auto& m : modules) results_.push_back(m->results());
  }

  // A released analyzer stops reading: its input ends at once.
  ~Analyzer() override {
    // The cancel must come before the join: a worker stalled by its script or held by a test would
    // otherwise keep the destructor waiting. There is no input if start() was never called or its
    // script made it fail.
    if (input_) input_->cancel();
    if (worker_.joinable()) worker_.join();
  }

  Failure start(std::shared_ptr<InputSequence> input) override {
    if (script_.startFailure) return script_.startFailure;
    // Joinable means started and not yet joined, so a second start is refused even when the worker
    // has already read its input to the end.
    if (worker_.joinable()) return Error{kDomain, 6, "The analyzer is already running"};
    // Stored before the thread exists, because the worker reads this pointer without a lock.
    input_ = std::move(input);
    // A scripted throw leaves run() here; an exception that escaped the thread function itself
    // would terminate the process.
    worker_ = std::thread([this] { guarded("speech", [this] { run(); }); });
    return std::nullopt;
  }

  // Blocks until the worker has returned, so the input has to end first. After a normal run the
  // worker has already finished the sequences and this repeats the call; after a scripted throw
  // this is the only place that finishes them.
  Failure finalizeAndFinishThroughEndOfInput() override {
    if (worker_.joinable()) worker_.join();
    if (script_.finalizeFailure) {
      journal_->update([&] { ++journal_->finalizations; });
      return script_.finalizeFailure;
    }
    // An analyzer that never ran has nothing to deliver.
    if (script_.endsResults)
      for (auto& r : results_) r->finish();
    // Counted last, so a test woken by waitForFinalizations() finds the sequences already
    // finished.
    journal_->update([&] { ++journal_->finalizations; });
    return std::nullopt;
  }

 private:
  // While a test holds reading, nothing is read; an input that ends (a
  // released analyzer, a cut backlog) is still noticed, within a few ms.
  void waitWhileHeld() {
    // Releasing the hold signals the condition variable, but the end of an input does not, hence
    // the short timed wait that looks at closed() again.
    std::unique_lock lock(journal_->mutex);
    while (journal_->readingHeld && !input_->closed())
      journal_->changed.wait_for(lock, std::chrono::milliseconds(5));
  }

  void run() {
    std::int64_t frames = 0;
    std::size_t next = 0;
    for (;;) {
      waitWhileHeld();
      InputSequence::Next item = input_->next();
      auto* input = std::get_if<AnalyzerInput>(&item);
      if (!input) break;
      // An input without a buffer counts as 0 frames but is still recorded, with a default format.
      const std::uint32_t length = input->buffer ? input->buffer->frameLength() : 0;
      // Recorded before any result it triggers, so whoever sees a result can already find its
      // input in received().
      journal_->update([&] {
        journal_->received.push_back(
            ReceivedInput{index_, input->buffer ? input->buffer->format() : AudioFormat{},
                          input->bufferStartTime, length, input->buffer});
      });
      frames += length;
      deliver(next, frames);
      // Results due by now are out before the throw, which skips the rest of run(): results still
      // waiting are never yielded.
      if (script_.throwAfterFrames && frames >= *script_.throwAfterFrames) throw std::runtime_error(script_.thrown);
      // Tested before the failure below, so if one input reaches both thresholds the sequences
      // fail only after the cancel.
      if (script_.stallAfterFrames && frames >= *script_.stallAfterFrames) input_->waitCancelled();
      // The total stays above the threshold on later inputs, so the flag limits this to one
      // failure. Reading goes on and later inputs are still recorded.
      if (script_.failAfterFrames && frames >= *script_.failAfterFrames && !failed_) {
        failed_ = true;
        for (auto& r : results_) r->fail(script_.readFailure);
      }
    }
    // The end of the input: whatever is still scripted comes now.
    deliver(next, ScriptedResult::kAtEnd);
    if (script_.endsResults && !script_.finalizeFailure)
      for (auto& r : results_) r->finish();
  }

  // Yields from the caller's position up to the first result not yet due. With thresholds 100 and
  // 300 and buffers of 160 frames, the first comes at 160 and the second at 320. A low threshold
  // listed after a higher one waits for the higher one.
  void deliver(std::size_t& next, std::int64_t frames) {
    for (; next < script_.results.size() && script_.results[next].afterFrames <= frames; ++next) {
      const ScriptedResult& s = script_.results[next];
      for (auto& r : results_) r->yield(TranscriptionResult{s.text, s.range, s.isFinal});
    }
  }

  const std::size_t index_;
  const SpeechScript script_;
  std::vector<std::shared_ptr<ResultSequence>> results_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<InputSequence> input_;
  bool failed_ = false;  // worker thread only
  std::thread worker_;
};

class Request final : public AssetInstallationRequest {
 public:
  Request(AssetScript script, std::shared_ptr<Journal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}

  // Reading the fraction is also what moves a download on: each read is counted and wakes
  // downloadAndInstall() to test its condition again.
  double fractionCompleted() override {
    double value = 0;
    journal_->update([&] {
      ++reads_;
      // The count is already at least 1 here, so the index cannot go below 0. With progress 0.2
      // and 0.7, three reads give 0.2, 0.7 and 0.7.
      if (!script_.progress.empty())
        value = script_.progress[std::min(reads_, script_.progress.size()) - 1];
    });
    return value;
  }

  Failure downloadAndInstall() override {
    journal_->update([&] { ++journal_->downloadsStarted; });
    // With no reads required and no hold this returns at once; with finishAfterReads at 3 the
    // third read ends the wait.
    journal_->waitFor(std::chrono::hours(24), [&] {
      return cancelled_ ||
             (reads_ >= script_.finishAfterReads && (!script_.hold || journal_->downloadsReleased));
    });
    // The wait has given up its lock, so it is taken again. A cancel that slips in between still
    // wins over the scripted outcome.
    std::lock_guard lock(journal_->mutex);
    if (cancelled_) return Error{kDomain, 7, "The download was cancelled"};
    return script_.downloadFailure;
  }

  void cancel() override {
    journal_->update([&] {
      // Repeated cancels count once. The flag is never cleared, so a download begun after a cancel
      // ends immediately.
      if (!cancelled_) ++journal_->downloadsCancelled;
      cancelled_ = true;
    });
  }

 private:
  const AssetScript script_;
  std::shared_ptr<Journal> journal_;
  std::size_t reads_ = 0;  // under the journal's lock
  bool cancelled_ = false;  // under the journal's lock
};

}  // namespace

SpeechEngine::SpeechEngine() : journal_(std::make_shared<Journal>()) {}
SpeechEngine::~SpeechEngine() = default;

void SpeechEngine::setPreferredFormat(std::optional<AudioFormat> format) {
  std::lock_guard lock(mutex_);
  preferred_ = format;
}

void SpeechEngine::setScript(SpeechScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void SpeechEngine::setScript(std::size_t index, SpeechScript script) {
  std::lock_guard lock(mutex_);
  scripts_[index] = std::move(script);
}

void SpeechEngine::setAssets(AssetScript script) {
  std::lock_guard lock(mutex_);
  assets_ = std::move(script);
}

void SpeechEngine::setAssets(const std::string& locale, AssetScript script) {
  std::lock_guard lock(mutex_);
  localeAssets_[locale] = std::move(script);
}

void SpeechEngine::releaseDownloads() {
  journal_->update([&] { journal_->downloadsReleased = true; });
}

std::vector<ReceivedInput> SpeechEngine::received() const {
  std::lock_guard lock(journal_->mutex);
  return journal_->received;
}

std::vector<TranscriberRecord> SpeechEngine::transcribers() const {
  std::lock_guard lock(mutex_);
  return transcribers_;
}

std::size_t SpeechEngine::installationRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t SpeechEngine::cancelledDownloads() const {
  std::lock_guard lock(journal_->mutex);
  return journal_->downloadsCancelled;
}

// The count never falls, so this returns true at once if a download has ever begun.
bool SpeechEngine::waitForDownloadStarted(std::chrono::milliseconds limit) {
  return journal_->waitFor(limit, [&] { return journal_->downloadsStarted > 0; });
}

std::size_t SpeechEngine::finalizations() const {
  std::lock_guard lock(journal_->mutex);
  return journal_->finalizations;
}

void SpeechEngine::holdReading(bool held) {
  journal_->update([&] { journal_->readingHeld = held; });
}

bool SpeechEngine::waitForReceived(std::size_t count, std::chrono::milliseconds limit) {
  return journal_->waitFor(limit, [&] { return journal_->received.size() >= count; });
}

bool SpeechEngine::waitForFinalizations(std::size_t count, std::chrono::milliseconds limit) {
  return journal_->waitFor(limit, [&] { return journal_->finalizations >= count; });
}

std::shared_ptr<SpeechTranscriber> SpeechEngine::makeTranscriber(
    const std::string& locale, const TranscriberOptions& options) {
  std::lock_guard lock(mutex_);
  transcribers_.push_back(TranscriberRecord{locale, options, false});
  return std::make_shared<Transcriber>(locale);
}

std::shared_ptr<SpeechTranscriber> SpeechEngine::makeProbe(const std::string& locale) {
  std::lock_guard lock(mutex_);
  transcribers_.push_back(TranscriberRecord{locale, {}, true});
  return std::make_shared<Transcriber>(locale);
}

// Numbering and script choice share one lock, so indices follow creation order. If only index 1
// has its own script, analyzer 0 gets the general one. The analyzer keeps a copy.
std::shared_ptr<SpeechAnalyzer> SpeechEngine::makeAnalyzer(const Modules& modules) {
  std::lock_guard lock(mutex_);
  const std::size_t index = analyzers_++;
  auto own = scripts_.find(index);
  return std::make_shared<Analyzer>(index, own != scripts_.end() ? own->second : script_, modules,
                                    journal_);
}

std::optional<AudioFormat> SpeechEngine::bestAvailableAudioFormat(const Modules&) {
  std::lock_guard lock(mutex_);
  return preferred_;
}

// Only the first module's locale decides; an empty list or a null first module gets the general
// script. Returning a copy lets callers use it after the lock is released.
AssetScript SpeechEngine::assetScript(const Modules& modules) const {
  std::lock_guard lock(mutex_);
  if (!modules.empty() && modules.front()) {
    auto own = localeAssets_.find(modules.front()->locale());
    if (own != localeAssets_.end()) return own->second;
  }
  return assets_;
}

AssetStatus SpeechEngine::status(const Modules& modules) { return assetScript(modules).status; }

std::variant<std::shared_ptr<AssetInstallationRequest>, Error> SpeechEngine::installationRequest(
    const Modules& modules) {
  // Called before the lock below because it takes the same non-recursive mutex. The request is
  // then counted whatever its outcome.
  AssetScript script = assetScript(modules);
  {
    std::lock_guard lock(mutex_);
    ++requests_;
  }
  if (script.requestFailure) return *script.requestFailure;
  // A null pointer means nothing to install, which callers must tell apart from an Error.
  if (script.nothingToInstall) return std::shared_ptr<AssetInstallationRequest>();
  return std::make_shared<Request>(std::move(script), journal_);
}

}  // namespace ostrel::platform::sim
