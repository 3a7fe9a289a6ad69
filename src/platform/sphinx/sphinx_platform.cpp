/*
 * Silences the library's log, then builds the speech role from the default model store and
 * settings carrying the given pronouncer, replacing any earlier platform.speech.
 */
#include "platform/sphinx/sphinx_platform.hpp"

#include "platform/sphinx/sphinx_speech.hpp"

namespace ostrel::platform::sphinx {

void fill(Platform& platform, std::shared_ptr<Pronouncer> pronouncer) {
  Decoder::silenceLibraryLog();
  EngineSettings settings;
  settings.pronouncer = std::move(pronouncer);
  platform.speech = std::make_shared<SphinxSpeech>(
      std::make_shared<ModelStore>(ModelStoreConfig::defaults()), std::move(settings));
}

}  // namespace ostrel::platform::sphinx
