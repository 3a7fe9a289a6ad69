#include "transcription/track.hpp"

#include <utf8proc.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/guard.hpp"
#include "platform/platform.hpp"

namespace ostrel {

namespace {

// White space and line breaks: the space separators, the line and paragraph
// separators, the C0 controls TAB to CR, and NEXT LINE.
bool isSpaceOrBreak(utf8proc_int32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const utf8proc_category_t cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// `text` without white space and line breaks at either end. Bytes that are
// not valid UTF-8 are kept as they are (the writer repairs them).
std::string trimmed(std::string_view text) {
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + i, utf8proc_ssize_t(text.size() - i), &c);
    const std::size_t step = n > 0 ? std::size_t(n) : 1;
    if (n <= 0 || !isSpaceOrBreak(c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + step;
    }
    i += step;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The length of an input's audio, the weight of the analyzer's queue.
std::int64_t microsecondsOf(const platform::AnalyzerInput& input) {
  if (!input.buffer || !(input.buffer->format().sampleRate > 0)) return 0;
  return std::llround(double(input.buffer->frameLength()) * 1e6 / input.buffer->format().sampleRate);
}

// Hundredths, halves away from zero; never a negative zero.
double roundedToHundredths(double seconds) { return std::round(seconds * 100.0) / 100.0 + 0.0; }

}  // namespace

// Shared by the track and its result reader: tells the track when the reader
// has ended, so finish() can wait for it with a limit.
struct Track::ReaderState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool expired = false;  // the wait's limit passed first

  void markDone() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  void markExpired() {
    {
      std::lock_guard lock(mutex);
      expired = true;
    }
    changed.notify_all();
  }
  // True when the reader ended within `limit` of `clock`.
  static bool waitDone(const std::shared_ptr<ReaderState>& state, platform::Clock& clock,
                       std::chrono::milliseconds limit) {
    auto timer = clock.once(limit, [state] { state->markExpired(); });
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->done || state->expired; });
    const bool done = state->done;
    lock.unlock();
    timer->cancel();
    return done;
  }
};

// When the track was made, by its platform's clock.
struct Track::Origin {
  std::shared_ptr<platform::Clock> clock;
  platform::Clock::Duration at;
};

namespace {

// The result reader. It holds only what never changes after construction:
// the transcriber's result sequence, its own copy of the name and of the
// line filter, and the track's start time weakly.
void readResults(std::shared_ptr<platform::ResultSequence> results, std::string name,
                 std::weak_ptr<const Track::Origin> t0, EventSinkRef events,
                 const Track::LineFilter& written) {
  for (;;) {
    platform::ResultSequence::Next next = results->next();
    if (auto* error = std::get_if<platform::Error>(&next)) {
      events->error("speech", name + ": " + error->description);
      return;
    }
    auto* result = std::get_if<platform::TranscriptionResult>(&next);
    if (!result) return;  // the end of the sequence
    std::string text = trimmed(result->text);
    if (text.empty() || (written && !written(*result))) continue;
    double seconds = 0;
    const platform::MediaTime& start = result->range.start;
    if (start.isNumeric()) {
      seconds = start.seconds();
    } else if (auto origin = t0.lock()) {
      seconds = std::chrono::duration<double>(origin->clock->now() - origin->at).count();
    }
    events->emit({{"ev", "line"},
                  {"final", result->isFinal},
                  {"t", roundedToHundredths(seconds)},
                  {"text", std::move(text)},
                  {"track", name}});
  }
}

}  // namespace

Track::Track(const platform::Platform& platform, std::string name, std::string locale, EventSinkRef events,
             LineFilter written, std::vector<std::string> vocabulary)
    : name_(std::move(name)), events_(std::move(events)), written_(std::move(written)) {
  t0_ = std::make_shared<const Origin>(Origin{platform.clock, platform.clock->now()});
  speech_ = platform.speech;
  // A final the track would not write (the app's echo) is nothing the
  // recogniser should adapt to either.
  transcriber_ = speech_->makeTranscriber(
      locale, {.volatileResults = true,
               .fastResults = true,
               .audioTimeRange = true,
               .adaptsTo = written_,
               .vocabulary = std::move(vocabulary)});
  analyzer_ = speech_->makeAnalyzer({transcriber_});
  input_ = std::make_shared<platform::InputSequence>();
  input_->bound(std::chrono::microseconds(kQueueLimit).count(), microsecondsOf);
  transcriber_->results()->bound(kResultLimit, [](const platform::TranscriptionResult&) { return std::int64_t{1}; });
}

Track::~Track() {
  // Without finish() the reader ends when its sequence ends; it holds
  // nothing of the track, so it may outlive it.
  if (results_.joinable()) results_.detach();
}

platform::Failure Track::start() {
  if (results_.joinable())
    return platform::Error{platform::kDomain, 1, "The track has already been started"};
  target_ = speech_->bestAvailableAudioFormat({transcriber_});
  if (target_) resampler_.emplace(*target_);
  // The reader runs before the analyzer, so no result can come unread.
  reader_ = std::make_shared<ReaderState>();
  try {
    results_ = std::thread([results = transcriber_->results(), name = name_, events = events_,
                            t0 = std::weak_ptr<const Origin>(t0_), written = written_, state = reader_] {
      platform::guarded("speech", [&] {
        readResults(std::move(results), std::move(name), std::move(t0), events, written);
      });
      state->markDone();
    });
  } catch (const std::system_error& e) {
    return platform::Error{platform::kDomain, e.code().value(),
                           "Could not start reading transcription results"};
  }
  platform::Failure failure = analyzer_->start(input_);
  started_ = !failure;
  // The analysis goes on, with less than it was asked for (finals from the
  // live engine when the model for them is damaged, say): said once.
  if (started_) {
    for (const auto& notice : analyzer_->notices()) events_->error("speech", name_ + ": " + notice.description);
  }
  return failure;
}

void Track::push(const BufferRef& buffer) {
  if (!buffer) return;
  BufferRef ready = buffer;
  if (target_ && !(buffer->format() == *target_)) {
    // The old stream ends here: what its converter held back comes first.
    if (resampler_->changes(buffer->format())) flushConverter();
    ready = resampler_->convert(*buffer);
    if (!ready) return;
  }
  // After finish() the queue discards the input; the stamp still counts it.
  input_->yield(stamped(std::move(ready)));
}

platform::AnalyzerInput Track::stamped(BufferRef buffer) {
  const double rate = std::trunc(buffer->format().sampleRate);
  // Rates outside the 32-bit range leave the timescale at 0: an invalid time.
  const std::int32_t timescale =
      rate >= 0 && rate <= double(INT32_MAX) ? static_cast<std::int32_t>(rate) : 0;
  platform::MediaTime start = platform::MediaTime::make(fed_, timescale);
  fed_ += buffer->frameLength();
  return platform::AnalyzerInput{std::move(buffer), start};
}

void Track::flushConverter() {
  if (!resampler_) return;
  while (BufferRef tail = resampler_->flush()) input_->yield(stamped(std::move(tail)));
}

void Track::finish(std::chrono::milliseconds drainLimit) {
  flushConverter();
  input_->finish();
  const bool finalized = !analyzer_->finalizeAndFinishThroughEndOfInput();
  if (results_.joinable()) {
    // After a clean finalisation the analyzer has delivered its last results
    // and ended the sequence: let the reader write every one of them. Cancel
    // only when the sequence cannot be trusted to end.
    if (!(started_ && finalized && ReaderState::waitDone(reader_, *t0_->clock, drainLimit)))
      transcriber_->results()->cancel();
    results_.join();
  }
  if (started_) reportLoss();
}

void Track::cutBacklog() {
  // What is still queued is dropped: the analyzer sees the end of its input
  // now and delivers the results of what it has analysed.
  if (input_) input_->cancel();
}

void Track::reportLoss() const {
  const std::int64_t lost = input_->dropped();
  if (lost <= 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", double(lost) / 1e6);
  events_->error("speech", name_ + ": the recogniser fell behind; " + seconds +
                            " s of audio were not transcribed");
}

}  // namespace ostrel
