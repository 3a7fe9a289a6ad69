/*
 * Every analyzer made here works on the same model store and model cache, so sessions can share a
 * loaded model, while each takes its own copy of the settings. Transcribers are recognised later
 * by their dynamic type.
 */
#include "backends/sphinx/sphinx_speech.hpp"

namespace ostrel::platform::sphinx {

namespace {
constexpr double kDecoderRate = 16000;
}

// keepModel is read from settings_, since the parameter has been moved from by then: settings_
// must stay declared before models_.
SphinxSpeech::SphinxSpeech(std::shared_ptr<ModelStore> store, EngineSettings settings,
                           ModelCache::StartTimer startTimer)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      models_(ModelCache::make(settings_.keepModel, std::move(startTimer))) {}

std::shared_ptr<SpeechTranscriber> SphinxSpeech::makeTranscriber(
    const std::string& locale, const TranscriberOptions& options) {
  return std::make_shared<SphinxTranscriber>(locale, options);
}

std::shared_ptr<SpeechTranscriber> SphinxSpeech::makeProbe(const std::string& locale) {
  return std::make_shared<SphinxTranscriber>(locale, TranscriberOptions{});
}

std::shared_ptr<SpeechAnalyzer> SphinxSpeech::makeAnalyzer(const Modules& modules) {
  std::vector<std::shared_ptr<SphinxTranscriber>> ours;
  for (const auto& m : modules) {
    // When no module matches, the analyzer is still made, and its start() then returns an error.
    if (auto t = std::dynamic_pointer_cast<SphinxTranscriber>(m)) ours.push_back(std::move(t));
  }
  return std::make_shared<SphinxAnalyzer>(std::move(ours), store_, models_, settings_);
}

// One matching module is enough.
std::optional<AudioFormat> SphinxSpeech::bestAvailableAudioFormat(const Modules& modules) {
  for (const auto& m : modules) {
    if (std::dynamic_pointer_cast<SphinxTranscriber>(m)) {
      return AudioFormat::make(SampleType::float32, kDecoderRate, 1, false);
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::platform::sphinx
