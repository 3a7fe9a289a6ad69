// A simulated speech engine and asset inventory, scripted by tests.
//
// Analyzers read their stamped inputs on a thread of their own, record what
// they receive, and deliver scripted results once enough frames have arrived
// (or when the input ends). They can fail to start, fail while delivering
// results, fail to finalise, or leave their result sequence open. The asset
// inventory answers per locale with a scripted status, request and download;
// a download ends after its progress has been read a scripted number of
// times and/or once a test releases it.
//
// Everything is driven by the inputs and the calls it gets, never by a clock,
// so runs are deterministic. A cancel ends a download at once. All methods
// are thread-safe; scripts apply to the objects created after they are set.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.hpp"

namespace ostrel::platform::sim {

struct ScriptedResult {
  // Delivered only when the input ends.
  static constexpr std::int64_t kAtEnd = std::numeric_limits<std::int64_t>::max();

  // Delivered once the analyzer has read at least this many frames in all.
  std::int64_t afterFrames = 0;
  std::string text;
  MediaTimeRange range;  // the default start is an invalid time
  bool isFinal = false;
};

struct SpeechScript {
  // In delivery order; thresholds are expected not to decrease.
  std::vector<ScriptedResult> results;
  // start() fails with this error and reads nothing.
  std::optional<Error> startFailure;
  // The result sequence fails with `readFailure` once this many frames have
  // been read (after the results due by then); later results are lost.
  std::optional<std::int64_t> failAfterFrames;
  Error readFailure{kDomain, 5, "The speech recogniser stopped"};
  // finalizeAndFinishThroughEndOfInput() reports this, and then leaves the
  // result sequence open.
  std::optional<Error> finalizeFailure;
  // False: a faulty engine whose finalisation never ends the sequence.
  bool endsResults = true;
  // The analyzer's worker throws this text once this many frames have been
  // read: an engine fault the worker does not handle itself.
  std::optional<std::int64_t> throwAfterFrames;
  std::string thrown = "decoder state corrupt";
  // An engine that cannot keep up: after reading this many frames in all it
  // reads nothing more until its input is cancelled.
  std::optional<std::int64_t> stallAfterFrames;
};

// One input an analyzer read, in the order read.
struct ReceivedInput {
  std::size_t analyzer = 0;  // creation index, from 0
  AudioFormat format;
  MediaTime start;
  std::uint32_t frames = 0;
  BufferRef buffer;
};

struct TranscriberRecord {
  std::string locale;
  TranscriberOptions options;
  bool probe = false;
};

struct AssetScript {
  AssetStatus status = AssetStatus::unsupported;
  // Asking for an installation request fails with this error.
  std::optional<Error> requestFailure;
  // No request comes back: nothing to install.
  bool nothingToInstall = false;
  // Successive reads of the fraction completed return these; the last one
  // sticks (0 when empty).
  std::vector<double> progress;
  // The download returns only once its fraction has been read this often
  // and, with `hold`, once releaseDownloads() was called.
  std::size_t finishAfterReads = 0;
  bool hold = false;
  std::optional<Error> downloadFailure;
};

class SpeechEngine final : public Speech, public AssetInventory {
 public:
  SpeechEngine();
  ~SpeechEngine() override;

  // Scripting.
  void setPreferredFormat(std::optional<AudioFormat> format);
  // For every analyzer without a script of its own.
  void setScript(SpeechScript script);
  // For the analyzer created as number `index` (from 0).
  void setScript(std::size_t index, SpeechScript script);
  // For every locale without a script of its own (the default: unsupported).
  void setAssets(AssetScript script);
  void setAssets(const std::string& locale, AssetScript script);
  // Lets held downloads, present and future, finish.
  void releaseDownloads();
  // While held, every analyzer reads nothing more (its input waits in its
  // queue): a recogniser that cannot keep up, until released.
  void holdReading(bool held);

  // What happened.
  std::vector<ReceivedInput> received() const;
  std::vector<TranscriberRecord> transcribers() const;
  std::size_t installationRequests() const;
  std::size_t finalizations() const;
  // Downloads whose request was cancelled.
  std::size_t cancelledDownloads() const;
  // Waits until a download has begun; false after `limit`.
  bool waitForDownloadStarted(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until `count` inputs were read, or `count` finalisations returned;
  // false after `limit` (a safety net against a hang).
  bool waitForReceived(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool waitForFinalizations(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Speech.
  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override;
  std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) override;
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  AssetInventory& assets() override { return *this; }

  // AssetInventory.
  AssetStatus status(const Modules& modules) override;
  std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const Modules& modules) override;

  // Shared with the analyzers and requests, which may outlive a call.
  struct Journal;

 private:
  AssetScript assetScript(const Modules& modules) const;

  mutable std::mutex mutex_;
  std::optional<AudioFormat> preferred_;
  SpeechScript script_;
  std::map<std::size_t, SpeechScript> scripts_;
  AssetScript assets_;
  std::map<std::string, AssetScript> localeAssets_;
  std::vector<TranscriberRecord> transcribers_;
  std::size_t analyzers_ = 0;
  std::size_t requests_ = 0;
  std::shared_ptr<Journal> journal_;
};

}  // namespace ostrel::platform::sim
