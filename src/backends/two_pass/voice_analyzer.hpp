// The final pass alone, for the languages that only it knows: a
// voice-activity detector ends the utterances, and each one's audio is
// decoded by the final pass. No partial results: decoding the open
// utterance again and again costs a whole core on these machines.
//
// Threads: a segmenter reads the input (the analyzer's own thread) and a
// decoder runs the final pass; results come out in order through a
// Pipeline.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/final_pass.hpp"
#include "platform/speech.hpp"
#include "backends/two_pass/pipeline.hpp"
#include "backends/two_pass/two_pass_speech.hpp"

namespace ostrel::platform::twopass {

inline constexpr int kVoiceRate = 16000;

class VoiceTranscriber final : public SpeechTranscriber {
 public:
  VoiceTranscriber(std::string locale, TranscriberOptions options)
      : locale_(std::move(locale)), options_(std::move(options)) {}
  const std::string& locale() const override { return locale_; }
  std::shared_ptr<ResultSequence> results() override { return results_; }
  const TranscriberOptions& options() const { return options_; }

 private:
  std::string locale_;
  TranscriberOptions options_;
  std::shared_ptr<ResultSequence> results_ = std::make_shared<ResultSequence>();
};

class VoiceAnalyzer final : public SpeechAnalyzer {
 public:
  VoiceAnalyzer(std::shared_ptr<VoiceTranscriber> transcriber, std::shared_ptr<FinalEngine> engine,
                std::shared_ptr<Clock> clock, Settings settings);
  ~VoiceAnalyzer() override;

  // Fails when the final pass cannot be used: nothing else could transcribe.
  Failure start(std::shared_ptr<InputSequence> input) override;
  Failure finalizeAndFinishThroughEndOfInput() override;
  std::string finalModel() const override;
  std::chrono::microseconds backlog() const override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<VoiceTranscriber> transcriber_;
  std::shared_ptr<FinalEngine> engine_;
  std::shared_ptr<Clock> clock_;
  Settings settings_;
  std::string model_;
  std::shared_ptr<InputSequence> input_;
  mutable std::mutex pipelinesMutex_;  // pipelines_ against backlog()
  std::vector<std::shared_ptr<Pipeline>> pipelines_;  // the transcriber's one, once started
  std::thread segmenter_;
  std::thread decoder_;
};

}  // namespace ostrel::platform::twopass
