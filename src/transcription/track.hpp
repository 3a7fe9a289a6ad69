// One transcription track: a live stream of PCM buffers in, `line` events out.
//
// The session owns the track and drives it: construct, start() (awaited),
// push() from one capture thread for every captured buffer, then finish()
// once the capture has stopped. push() converts each buffer to the format the
// speech analyzer prefers, stamps it with its position in the stream and
// queues it; a result reader of the track's own writes every transcription
// result it receives as a `line` event.
//
// Threads: start() and finish() block and run on the session's pool task;
// push() runs on the capture thread of the stream, never concurrently with
// itself; the result reader is a dedicated thread, so its blocking reads never
// occupy a thread of the shared pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm.hpp"
#include "event/event_sink.hpp"
#include "platform/cancellation.hpp"
#include "platform/platform.hpp"
#include "platform/resampling_stage.hpp"
#include "platform/speech.hpp"
#include "platform/status.hpp"

namespace ostrel {

class Track {
 public:
  // How long finish() lets the result reader drain a result sequence that
  // the analyzer should already have ended before it cancels the sequence.
  static constexpr std::chrono::milliseconds kDrainLimit{2000};
  // How long a stop lets the analyzers work through their backlog.
  static constexpr std::chrono::seconds kBacklogLimit{3};
  // How much audio waits for the analyzer at most: when it falls further
  // behind, the oldest audio gives way (a live transcript is worth more
  // than a late one) and finish() says how much was lost.
  static constexpr std::chrono::seconds kQueueLimit{30};
  // How many results wait for their writer at most: only a writer stuck on
  // a parent that stopped reading falls that far behind (a recogniser gives
  // a few a second), and then the oldest give way rather than memory.
  static constexpr std::int64_t kResultLimit = 10000;

  // Whether a result is written; asked on the result reader's thread.
  using LineFilter = std::function<bool(const platform::TranscriptionResult&)>;

  // Never fails: the transcriber, the analyzer and the input queue come from
  // `platform`, and the result times from its clock. Results and errors go to `events`; with
  // `written`, only the results it lets through.
  // `vocabulary`: words and short phrases the recogniser is to know for
  // this track only.
  Track(const platform::Platform& platform, std::string name, std::string locale, EventSinkRef events,
        LineFilter written = {},
        std::vector<std::string> vocabulary = {});
  // Releases the fields only. A track released without finish() leaves its
  // result reader to end with its result sequence, on its own.
  ~Track();

  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Learns the analyzer's preferred format, starts the result reader, then
  // the analyzer. Fails with the analyzer's error, unchanged.
  platform::Failure start();
  // Converts, stamps and queues one buffer; a buffer that cannot be handled
  // is dropped without a report. A buffer queued unconverted is shared, not
  // copied: the caller does not change it afterwards.
  void push(const BufferRef& buffer);
  // Ends the input (with what the converter still held back), lets the
  // analyzer finish what was queued (its failure is ignored), and waits until
  // the result reader has written every result delivered before the end.
  // Audio that never reached the analyzer is reported in one `error`. Never
  // fails.
  void finish(std::chrono::milliseconds drainLimit = kDrainLimit);
  // Drops the audio still queued for the analyzer, which then ends with what
  // it has analysed; those results are still written. For a stop whose
  // deadline has passed; safe from any thread, before or during finish().
  void cutBacklog();

  // Makes sure the speech model for `locale` is installed, downloading it if
  // needed, and reports with `assets` / `error` events. True when
  // transcription can go ahead. Blocks; `interval` paces the progress events.
  // Cancelling `cancellation` aborts a download in progress (it then fails).
  static bool ensureAssets(const platform::Platform& platform, const std::string& locale, const EventSinkRef& events,
                           std::chrono::nanoseconds interval = std::chrono::milliseconds(500),
                           platform::Cancellation* cancellation = nullptr);

  const std::string& name() const { return name_; }
  // The model that writes the final lines, once started; empty when the
  // engine does not say.
  std::string finalModel() const { return analyzer_->finalModel(); }
  // How much audio waits for the analyzer now: input it has not taken up
  // yet, and utterances a later pass of it has still to decode. From any
  // thread.
  std::chrono::microseconds backlog() const {
    return std::chrono::microseconds(input_->queued()) + analyzer_->backlog();
  }

  // When a track was made; the result reader times a result without a start
  // time by it.
  struct Origin;
  // Frames stamped so far; read it on the thread that pushes.
  std::int64_t fed() const { return fed_; }

 private:
  struct ReaderState;

  platform::AnalyzerInput stamped(BufferRef buffer);
  // Queues what the resampler still holds back: the end of its stream.
  void flushConverter();
  // Waits for the analyzer's finalisation until `deadline`, then cancels the
  // input still queued. True when the finalisation succeeded.
  void reportLoss() const;

  const std::string name_;
  const EventSinkRef events_;
  const LineFilter written_;
  std::shared_ptr<platform::Speech> speech_;
  std::shared_ptr<platform::SpeechTranscriber> transcriber_;
  std::shared_ptr<platform::SpeechAnalyzer> analyzer_;
  // One queue: the analyzer reads it as `input`, push() writes it as `feed`.
  std::shared_ptr<platform::InputSequence> input_;
  std::optional<AudioFormat> target_;
  // To target_, once start() has learnt it.
  std::optional<platform::ResamplingStage> resampler_;
  // Construction time and the clock it was read on; the reader holds it
  // weakly, so it learns whether the track still exists when it needs the
  // elapsed-time fallback.
  std::shared_ptr<const Origin> t0_;
  std::int64_t fed_ = 0;

  std::shared_ptr<ReaderState> reader_;
  std::thread results_;
  bool started_ = false;
};

}  // namespace ostrel
