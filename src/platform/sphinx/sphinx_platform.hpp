// Installs the PocketSphinx speech role into a platform.
#pragma once

#include "platform/platform.hpp"

namespace ostrel::platform::sphinx {

// Sets platform.speech to the PocketSphinx engine over the product's model
// places, and silences the library's logging for the whole process.
void fill(Platform& platform);

}  // namespace ostrel::platform::sphinx
