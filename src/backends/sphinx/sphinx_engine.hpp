// The PocketSphinx transcriber and analyzer.
//
// An analyzer leases one decoder of the process's loaded model (loading it
// when nothing has it loaded) and runs one worker thread of its own, started
// by start(): the worker reads the input sequence in order, feeds the
// decoder under the model's decoding lock (the analyzers of the two tracks
// share one model and take turns a buffer at a time) and writes results into
// each transcriber's result sequence. The lease goes back when the input has
// ended. Capture threads only ever yield into the input sequence; nothing of
// the decoder runs on them or on the dispatcher.
//
// Results: while an utterance goes on, a volatile result whenever the
// hypothesis has changed, at most one per `partialInterval` of audio after
// the first; at each utterance end (the voice-activity detector's speech to
// silence turn, or `longestUtterance` of continuous talk, or the end of the
// input) one final result. Each carries its time range on the inputs'
// timeline.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pronouncer.hpp"
#include "platform/speech.hpp"
#include "backends/sphinx/decoder.hpp"
#include "backends/sphinx/model_cache.hpp"
#include "backends/sphinx/model_store.hpp"

namespace ostrel::platform::sphinx {

struct EngineSettings {
  DecoderOptions decoder = DecoderOptions::accurate();
  // For transcribers that ask for fast results (the live tracks do).
  DecoderOptions fastDecoder = DecoderOptions::fast();
  std::chrono::milliseconds partialInterval{200};
  std::chrono::seconds longestUtterance{20};
  // How long a model stays loaded after its last analysis has ended.
  std::chrono::nanoseconds keepModel = std::chrono::minutes(5);
  // How words of a transcriber's vocabulary that the dictionary lacks are
  // pronounced; none: only the words it has are taken up.
  std::shared_ptr<Pronouncer> pronouncer;
  // The language-model probability (log10) that each word of a vocabulary
  // has at least, wherever it falls: about that of a word heard once in ten
  // thousand (bench_speech --vocabulary-weight).
  double vocabularyLog10Probability = -4.0;
};

class SphinxTranscriber final : public SpeechTranscriber {
 public:
  SphinxTranscriber(std::string locale, TranscriberOptions options)
      : locale_(std::move(locale)), options_(options) {}
  const std::string& locale() const override { return locale_; }
  std::shared_ptr<ResultSequence> results() override { return results_; }
  const TranscriberOptions& options() const { return options_; }

 private:
  std::string locale_;
  TranscriberOptions options_;
  std::shared_ptr<ResultSequence> results_ = std::make_shared<ResultSequence>();
};

class SphinxAnalyzer final : public SpeechAnalyzer {
 public:
  SphinxAnalyzer(std::vector<std::shared_ptr<SphinxTranscriber>> modules,
                 std::shared_ptr<ModelStore> store, std::shared_ptr<ModelCache> models,
                 EngineSettings settings);
  // Without finalisation the worker is told to stop: the input is cancelled
  // and the worker joined.
  ~SphinxAnalyzer() override;

  // Leases a decoder of the locale's model, loading the model when it is
  // not loaded (about half a second of CPU), and starts the worker; a
  // decoder the lease left to be made is made by the worker, before its
  // first input.
  Failure start(std::shared_ptr<InputSequence> input) override;
  Failure finalizeAndFinishThroughEndOfInput() override;
  // "pocketsphinx-<acoustic model>", once started.
  std::string finalModel() const override;

 private:
  std::vector<std::shared_ptr<SphinxTranscriber>> modules_;
  std::shared_ptr<ModelStore> store_;
  std::shared_ptr<ModelCache> models_;
  EngineSettings settings_;

  mutable std::mutex mutex_;  // start and finalisation against each other
  std::shared_ptr<InputSequence> input_;
  std::thread worker_;
  std::shared_ptr<Failure> outcome_;  // written by the worker before it ends
  std::string modelName_;
};

}  // namespace ostrel::platform::sphinx
