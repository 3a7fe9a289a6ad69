// Installs the PocketSphinx speech role into a platform.
#pragma once

#include <memory>

#include "platform/platform.hpp"
#include "platform/pronouncer.hpp"

namespace ostrel::platform::sphinx {

// Sets platform.speech to the PocketSphinx engine over the product's model
// places, and silences the library's logging for the whole process.
// `pronouncer` gives the words of a session's vocabulary that the model's
// dictionary lacks their pronunciations. A model is kept after its last use
// on platform.clock, which must be set first.
void fill(Platform& platform, std::shared_ptr<Pronouncer> pronouncer);

}  // namespace ostrel::platform::sphinx
