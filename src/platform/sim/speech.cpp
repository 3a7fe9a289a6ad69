/*
 * Makes the simulated speech engine's objects: transcribers that carry a locale and a result
 * sequence, and analyzers that refuse to start. No code here adds to a result sequence or reads
 * audio, so a caller gets as far as the start error.
 */
#include "platform/sim/speech.hpp"

namespace ostrel::platform::sim {

namespace {

class Transcriber final : public SpeechTranscriber {
 public:
  explicit Transcriber(std::string locale) : locale_(std::move(locale)) {}
  const std::string& locale() const override { return locale_; }
  std::shared_ptr<ResultSequence> results() override { return results_; }

 private:
  std::string locale_;
  // Made once per transcriber, so repeated results() calls share one sequence.
  std::shared_ptr<ResultSequence> results_ = std::make_shared<ResultSequence>();
};

class Analyzer final : public SpeechAnalyzer {
 public:
  Failure start(std::shared_ptr<InputSequence>) override {
    return Error{kDomain, 3, "No speech engine"};
  }
  // Reports success although start() fails, so ending after a failed start adds no second error.
  Failure finalizeAndFinishThroughEndOfInput() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<SpeechTranscriber> SpeechEngine::makeTranscriber(const std::string& locale,
                                                                 const TranscriberOptions&) {
  return std::make_shared<Transcriber>(locale);
}

std::shared_ptr<SpeechTranscriber> SpeechEngine::makeProbe(const std::string& locale) {
  return std::make_shared<Transcriber>(locale);
}

std::shared_ptr<SpeechAnalyzer> SpeechEngine::makeAnalyzer(const Modules&) {
  return std::make_shared<Analyzer>();
}

}  // namespace ostrel::platform::sim
