// The speech role over PocketSphinx: transcribers, analyzers and the model
// store as the asset inventory. Shared by every session of the process.
#pragma once

#include <memory>

#include "platform/speech.hpp"
#include "backends/sphinx/model_store.hpp"
#include "backends/sphinx/sphinx_engine.hpp"

namespace ostrel::platform::sphinx {

class SphinxSpeech final : public Speech {
 public:
  // Models stay loaded for settings.keepModel after their last use, timed by
  // `startTimer`.
  explicit SphinxSpeech(std::shared_ptr<ModelStore> store, EngineSettings settings = {},
                        ModelCache::StartTimer startTimer = ModelCache::timerOn(steadyClock()));

  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override;
  std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) override;
  // Runs only the transcribers this engine made; others are left out.
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override;
  // 16 kHz mono float32, non-interleaved: the decoder's rate, in the sample
  // type the rest of the system carries (the analyzer makes it 16-bit).
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  AssetInventory& assets() override { return *store_; }
  ModelCache& models() { return *models_; }

 private:
  std::shared_ptr<ModelStore> store_;
  EngineSettings settings_;
  std::shared_ptr<ModelCache> models_;
};

}  // namespace ostrel::platform::sphinx
