/*
 * Cuts an audio stream into utterances by energy and has each one decoded. start() makes the
 * recogniser and two threads that share one Pipeline: the segmenter mixes each buffer to mono,
 * stores it in a history, feeds the detector and adds a result with its audio for each ended
 * utterance, while the decoder runs the final pass over the same pipeline. The segmenter closes
 * the live side when the input ends, so finalisation joins it before closing the pipeline.
 */
#include "backends/two_pass/voice_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_history.hpp"
#include "audio/mixdown.hpp"
#include "platform/guard.hpp"
#include "backends/two_pass/voice_activity.hpp"

namespace ostrel::platform::twopass {

namespace {

constexpr std::int64_t kMisuse = 7302;

// Reads the input, keeps the recent audio, and turns each utterance the
// detector ends into a final whose audio the final pass decodes.
class Segmenter {
 public:
  // The history is sized from default VoiceActivitySettings, the same ones activity_ is built
  // with: 20 s at 16000 Hz is 320000 samples, plus the margin. Should the detector get other
  // settings, this size must follow them.
  Segmenter(Pipeline& pipeline, const Settings& settings)
      : pipeline_(pipeline),
        history_(kVoiceRate, std::int64_t(VoiceActivitySettings{}.longest * kVoiceRate),
                 std::int64_t(std::lround(settings.margin * kVoiceRate))) {}

  void run(InputSequence& input) {
    for (;;) {
      auto next = input.next();
      if (auto* in = std::get_if<AnalyzerInput>(&next)) {
        consume(*in);
        continue;
      }
      // An error ends the stream as its plain end does: the utterance still open goes out first,
      // and only then is the live side closed.
      if (auto u = activity_.finish()) deliver(*u);
      Failure error;
      if (auto* e = std::get_if<Error>(&next)) error = *e;
      pipeline_.endLive(std::move(error));
      return;
    }
  }

 private:
  void consume(const AnalyzerInput& in) {
    if (!in.buffer) return;
    const AudioFormat& f = in.buffer->format();
    const std::size_t frames = in.buffer->frameLength();
    if (std::lround(f.sampleRate) != kVoiceRate || f.channelCount == 0 || frames == 0) return;
    mono_.resize(frames);
    if (!mixdown(*in.buffer, mono_.data())) return;
    // Where this buffer lies on the input's timeline; a gap in the stamps
    // moves every later sample with it.
    const MediaTime& at = in.bufferStartTime;
    // With 64000 samples fed and a buffer stamped at 5 s (80000 samples), the offset becomes
    // 16000, so fed sample 70000 is reported at 86000. A buffer without a numeric stamp keeps the
    // last offset.
    if (at.isNumeric()) offset_ = at.value * kVoiceRate / at.timescale - fed_;
    // Stored before the detector sees it, because an utterance may end inside this very buffer and
    // deliver() slices its audio at once.
    history_.append(mono_);
    fed_ += std::int64_t(frames);
    for (const auto& u : activity_.feed(mono_)) deliver(u);
  }

  void deliver(const Utterance& u) {
    TranscriptionResult r;
    r.isFinal = true;
    r.range = MediaTimeRange{MediaTime::make(u.begin + offset_, kVoiceRate),
                             MediaTime::make(u.end - u.begin, kVoiceRate)};
    // The history counts samples as fed, so the slice takes no offset; only the reported range
    // does.
    r.audio = history_.slice(u.begin, u.end);
    if (r.audio) r.audioRate = kVoiceRate;
    pipeline_.add(std::move(r));
  }

  Pipeline& pipeline_;
  AudioHistory history_;
  VoiceActivity activity_;
  std::vector<float> mono_;
  std::int64_t fed_ = 0;
  std::int64_t offset_ = 0;
};

}  // namespace

VoiceAnalyzer::VoiceAnalyzer(std::shared_ptr<VoiceTranscriber> transcriber, std::shared_ptr<FinalEngine> engine,
                             std::shared_ptr<Clock> clock, Settings settings)
    : transcriber_(std::move(transcriber)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      settings_(settings) {
  // Without a first pass there is no other text to fall back on: every
  // utterance waits for the final pass, however far behind.
  settings_.behind = std::numeric_limits<double>::infinity();
}

// The input is cancelled before the segmenter is joined, and the pipelines are stopped before the
// decoder is, so that neither join waits on work nobody will finish.
VoiceAnalyzer::~VoiceAnalyzer() {
  std::lock_guard lock(mutex_);
  if (input_) input_->cancel();
  if (segmenter_.joinable()) segmenter_.join();
  for (const auto& p : pipelines_) p->stop();
  if (decoder_.joinable()) decoder_.join();
}

Failure VoiceAnalyzer::start(std::shared_ptr<InputSequence> input) {
  std::lock_guard lock(mutex_);
  if (input_ || !input || !transcriber_) return Error{kDomain, kMisuse, "The analyzer cannot start twice"};
  // A failure here returns before input_ is set, so start() may be called again.
  auto made = engine_->makeRecognizer(transcriber_->locale(), transcriber_->options().vocabulary);
  if (auto* error = std::get_if<Error>(&made)) return *error;
  std::shared_ptr<FinalRecognizer> recognizer = std::move(std::get<std::unique_ptr<FinalRecognizer>>(made));
  model_ = recognizer->model();
  input_ = std::move(input);
  auto pipeline = std::make_shared<Pipeline>(transcriber_->results(), true, settings_);
  {
    std::lock_guard pipelines(pipelinesMutex_);
    pipelines_ = {pipeline};
  }
  segmenter_ = std::thread([input = input_, pipeline, settings = settings_] {
    guarded("speech", [&] {
      Segmenter segmenter(*pipeline, settings);
      segmenter.run(*input);
    });
  });
  decoder_ = std::thread(
      [recognizer, pipeline] { guarded("speech", [&] { runFinalPass(*recognizer, *pipeline); }); });
  return std::nullopt;
}

// Without a start there is no pipeline to end the results, so they are finished here. Otherwise
// the join lasts until the input has ended, with mutex_ held.
Failure VoiceAnalyzer::finalizeAndFinishThroughEndOfInput() {
  std::lock_guard lock(mutex_);
  if (!input_) {
    if (transcriber_) transcriber_->results()->finish();
    return std::nullopt;
  }
  if (segmenter_.joinable()) segmenter_.join();
  closeWithin(pipelines_, *clock_, settings_.stopWait);
  return std::nullopt;
}

std::chrono::microseconds VoiceAnalyzer::backlog() const {
  // Not mutex_: a finalisation holds that while it waits.
  std::lock_guard lock(pipelinesMutex_);
  return waitingAudio(pipelines_);
}

std::string VoiceAnalyzer::finalModel() const {
  std::lock_guard lock(mutex_);
  return model_;
}

}  // namespace ostrel::platform::twopass
