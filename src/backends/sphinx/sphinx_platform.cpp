#include "backends/sphinx/sphinx_platform.hpp"

#include "backends/sphinx/sphinx_speech.hpp"

namespace ostrel::platform::sphinx {

void fill(Platform& platform, std::shared_ptr<Pronouncer> pronouncer) {
  Decoder::silenceLibraryLog();
  EngineSettings settings;
  settings.pronouncer = std::move(pronouncer);
  // A model's keep runs on the platform's clock, as every other timer does.
  platform.speech = std::make_shared<SphinxSpeech>(std::make_shared<ModelStore>(ModelStoreConfig::defaults()),
                                                   std::move(settings), ModelCache::timerOn(platform.clock));
}

}  // namespace ostrel::platform::sphinx
