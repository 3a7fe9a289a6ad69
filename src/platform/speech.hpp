// The speech role: a transcriber module, an analyzer that runs it over a
// sequence of time-stamped PCM inputs, and the asset inventory of models.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/pcm.hpp"
#include "platform/fifo.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

// A rational media time: value / timescale seconds.
struct MediaTime {
  static constexpr std::uint32_t kValid = 1u << 0;
  static constexpr std::uint32_t kPositiveInfinity = 1u << 2;
  static constexpr std::uint32_t kNegativeInfinity = 1u << 3;
  static constexpr std::uint32_t kIndefinite = 1u << 4;

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;

  // Valid only with a positive timescale.
  static MediaTime make(std::int64_t value, std::int32_t timescale) {
    return MediaTime{value, timescale, timescale > 0 ? kValid : 0u};
  }
  bool isValid() const { return (flags & kValid) != 0; }
  bool isNumeric() const {
    return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
  }
  double seconds() const { return isNumeric() ? double(value) / double(timescale) : 0.0; }
};

struct MediaTimeRange {
  MediaTime start;
  MediaTime duration;
};

// One element of the analyzer's input: a buffer and where it starts in its
// stream.
struct AnalyzerInput {
  BufferRef buffer;
  MediaTime bufferStartTime;
};
using InputSequence = Fifo<AnalyzerInput>;

struct TranscriptionResult {
  std::string text;
  MediaTimeRange range;  // on the timeline of the inputs' start times
  bool isFinal = false;
  // A final's own audio, when its transcriber asked for it
  // (utteranceAudioMargin): mono at the engine's rate, `audioRate`, with the
  // margin asked for on either side where the engine still had it.
  std::shared_ptr<const std::vector<float>> audio;
  int audioRate = 0;
};
using ResultSequence = Fifo<TranscriptionResult>;

struct TranscriberOptions {
  bool volatileResults = false;  // report provisional results while speech goes on
  bool fastResults = false;      // favour latency
  bool audioTimeRange = false;   // give each result its time range
  // Whether an utterance was the speaker at all, asked of each final on the
  // analyzer's own thread before it is delivered (its time range always
  // given). An engine that adapts to the channel as it listens forgets what
  // it learnt from an utterance this rejects: sound that was not the
  // speaker's (the faint echo a canceller leaves) must not change how the
  // speaker's next words are heard. The result is delivered all the same.
  // None: every utterance counts.
  std::function<bool(const TranscriptionResult&)> adaptsTo;
  // Words and short phrases the speech is likely to hold that a general
  // model may not know (names, products, the team's terms), as written.
  // The engine makes them recognisable and likely for this transcriber's
  // analysis alone: other analyses hear as if they had never been given.
  std::vector<std::string> vocabulary;
  // Seconds of audio around each utterance that a final carries along with
  // its text (a second pass decodes it again); negative: finals carry none.
  double utteranceAudioMargin = -1;
};

class SpeechTranscriber {
 public:
  virtual ~SpeechTranscriber() = default;
  virtual const std::string& locale() const = 0;
  // The results of the analysis this module takes part in; ends when the
  // analysis is finished, fails when it breaks down.
  virtual std::shared_ptr<ResultSequence> results() = 0;
};

using Modules = std::vector<std::shared_ptr<SpeechTranscriber>>;

class SpeechAnalyzer {
 public:
  virtual ~SpeechAnalyzer() = default;
  // Starts consuming `input` in order on a thread of the analyzer's own and
  // returns once it has started.
  virtual Failure start(std::shared_ptr<InputSequence> input) = 0;
  // Returns when everything queued before the input's end is analysed, the
  // last results are delivered and the result sequences have ended.
  virtual Failure finalizeAndFinishThroughEndOfInput() = 0;
  // Problems that did not stop the analysis but change what it writes (a
  // model of a later pass that could not be used), once start() returned.
  virtual std::vector<Error> notices() const { return {}; }
  // The model that writes the final results, once start() returned; empty
  // when the engine does not say.
  virtual std::string finalModel() const { return {}; }
  // Audio of utterances the analysis has taken up but not yet finished (a
  // later pass still to decode them); from any thread.
  virtual std::chrono::microseconds backlog() const { return std::chrono::microseconds(0); }
};

enum class AssetStatus { unsupported, supported, downloading, installed };

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  // 0 to 1; callable from any thread while the download runs.
  virtual double fractionCompleted() = 0;
  // Blocks until the assets are downloaded and installed, or fails.
  virtual Failure downloadAndInstall() = 0;
  // Makes a download in progress (or a later one) give up soon and fail;
  // what was fetched so far is thrown away. Callable from any thread.
  virtual void cancel() = 0;
};

class AssetInventory {
 public:
  virtual ~AssetInventory() = default;
  virtual AssetStatus status(const Modules& modules) = 0;
  // A request, a null request when nothing needs installing, or an error.
  virtual std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const Modules& modules) = 0;
};

class Speech {
 public:
  virtual ~Speech() = default;
  virtual std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                             const TranscriberOptions& options) = 0;
  // A transcriber that only names the locale's assets (never run).
  virtual std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) = 0;
  virtual std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) = 0;
  // The input format the analyzer of these modules prefers, if it has one.
  virtual std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) = 0;
  virtual AssetInventory& assets() = 0;
};

}  // namespace ostrel::platform
