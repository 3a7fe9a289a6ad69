/*
 * Holds the first pass's results in a queue and delivers them strictly from the front, so a final
 * that is waiting or being decoded holds back whatever came after it. The reader thread adds
 * results, the decoder thread takes a final with takeNext() and returns its text through
 * decoded(), and pump() then moves the finished front of the queue into the output sequence. The
 * sequence ends once the queue is empty and endLive() has been called. The private helpers that
 * touch the queue expect their caller to hold the mutex.
 */
#include "backends/two_pass/pipeline.hpp"

#include <cmath>

#include "platform/guard.hpp"
#include "backends/two_pass/vocabulary_mend.hpp"

namespace ostrel::platform::twopass {

Pipeline::Pipeline(std::shared_ptr<ResultSequence> out, bool decoded, const Settings& settings,
                   std::vector<std::string> vocabulary)
    : out_(std::move(out)), decoded_(decoded), settings_(settings), vocabulary_(std::move(vocabulary)) {}

void Pipeline::add(TranscriptionResult result) {
  std::lock_guard lock(mutex_);
  Pending p{std::move(result), State::partial, next_++};
  if (p.result.isFinal) {
    const bool hasAudio = p.result.audio && !p.result.audio->empty() && p.result.audioRate > 0;
    // A final that arrives after hurry() must not wait: the decoder may have left its loop by
    // then, and nothing else would release the final.
    p.state = decoded_ && hasAudio && !hurry_ ? State::waiting : State::ready;
  }
  queue_.push_back(std::move(p));
  // Runs before pump() so that finals given up here can be delivered by the same call.
  catchUp();
  pump();
}

void Pipeline::endLive(Failure error) {
  std::lock_guard lock(mutex_);
  liveEnded_ = true;
  liveError_ = std::move(error);
  // After a failure the finals still queued are written from the first pass, so they come out
  // ahead of the error.
  if (liveError_) writeLiveTexts();
  pump();
}

void Pipeline::hurry() {
  std::lock_guard lock(mutex_);
  hurry_ = true;
  writeLiveTexts();
  pump();
}

bool Pipeline::takeNext(std::shared_ptr<const std::vector<float>>& audio, int& rate, std::uint64_t& id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quit_ || closed_) return false;
    // Only the first final can be due: everything before it is delivered.
    for (auto& p : queue_) {
      if (p.state == State::partial) continue;
      if (p.state == State::waiting) {
        // The entry keeps its place in the queue while it is decoded. catchUp() passes over this
        // state, but hurry() can still release it.
        p.state = State::decoding;
        // The caller shares ownership of the samples, so they outlive the entry when hurry()
        // delivers it during decoding.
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

void Pipeline::decoded(std::uint64_t id, const FinalText& text) {
  std::lock_guard lock(mutex_);
  for (auto& p : queue_) {
    // After hurry() the entry has already been delivered, so no id matches and the late text is
    // dropped.
    if (p.id != id) continue;
    if (p.state == State::decoding) {
      p.result.text = text.speech ? mendVocabulary(p.result.text, text.text, vocabulary_) : std::string();
      p.state = State::ready;
    }
    break;
  }
  pump();
}

double Pipeline::waitingSeconds() {
  std::lock_guard lock(mutex_);
  double total = 0;
  for (const auto& p : queue_) {
    if (p.state == State::waiting || p.state == State::decoding) total += seconds(p.result);
  }
  return total;
}

void Pipeline::stop() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  changed_.notify_all();
}

void Pipeline::waitClosed() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_; });
}

// Delivers from the front what is ready, and ends the sequence once the
// first pass has ended and nothing waits. The audio stays here.
void Pipeline::pump() {
  while (!queue_.empty()) {
    Pending& head = queue_.front();
    if (head.state == State::waiting || head.state == State::decoding) break;
    TranscriptionResult r = std::move(head.result);
    r.audio.reset();
    r.audioRate = 0;
    out_->yield(std::move(r));
    queue_.pop_front();
  }
  // closed_ makes sure the sequence is finished or failed once, though pump() may run again
  // afterwards.
  if (queue_.empty() && liveEnded_ && !closed_) {
    closed_ = true;
    if (liveError_) {
      out_->fail(*liveError_);
    } else {
      out_->finish();
    }
  }
  // takeNext() and waitClosed() wait on the same condition variable for different reasons, so all
  // waiters are woken.
  changed_.notify_all();
}

// The oldest finals still waiting give way to the first pass's text while
// more than `behind` seconds of them wait before the newest one: a long
// utterance on its own is no backlog.
void Pipeline::catchUp() {
  // With 4 seconds allowed and waiting finals of 3, 2 and 6 seconds, the sum before the newest is
  // 5. The first becomes ready, which leaves 2, and the loop stops. The final being decoded is not
  // counted.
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

void Pipeline::writeLiveTexts() {
  for (auto& p : queue_) {
    if (p.state == State::waiting || p.state == State::decoding) p.state = State::ready;
  }
}

double Pipeline::seconds(const TranscriptionResult& r) {
  return r.audio && r.audioRate > 0 ? double(r.audio->size()) / r.audioRate : 0.0;
}

void runFinalPass(FinalRecognizer& recognizer, Pipeline& pipeline) {
  std::shared_ptr<const std::vector<float>> audio;
  int rate = 0;
  std::uint64_t id = 0;
  while (pipeline.takeNext(audio, rate, id)) {
    FinalText text;
    bool ok = false;
    // A recogniser that throws is reported; what waits then takes the
    // first pass's text.
    guarded("speech", [&] {
      text = recognizer.recognize(*audio, rate);
      ok = true;
    });
    // hurry() also stays in force for finals added later, so the pipeline can still close without
    // a decoder.
    if (!ok) return pipeline.hurry();
    pipeline.decoded(id, text);
  }
}

void closeWithin(const std::vector<std::shared_ptr<Pipeline>>& pipelines, Clock& clock,
                 std::chrono::milliseconds wait) {
  auto deadline = clock.once(wait, [pipelines] {
    for (const auto& p : pipelines) p->hurry();
  });
  // A pipeline closes only after endLive(); the timer's hurry() releases finals but does not
  // replace that call.
  for (const auto& p : pipelines) p->waitClosed();
  deadline->cancel();
}

std::chrono::microseconds waitingAudio(const std::vector<std::shared_ptr<Pipeline>>& pipelines) {
  double seconds = 0;
  for (const auto& p : pipelines) seconds += p->waitingSeconds();
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

}  // namespace ostrel::platform::twopass
