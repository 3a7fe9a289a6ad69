#include "platform/sphinx/sphinx_platform.hpp"

#include "platform/sphinx/sphinx_speech.hpp"

namespace ostrel::platform::sphinx {

void fill(Platform& platform) {
  Decoder::silenceLibraryLog();
  platform.speech = std::make_shared<SphinxSpeech>(
      std::make_shared<ModelStore>(ModelStoreConfig::defaults()));
}

}  // namespace ostrel::platform::sphinx
