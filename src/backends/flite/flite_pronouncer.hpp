// Pronunciations from the speech synthesiser's US English lexicon, with its
// letter-to-sound rules for words the lexicon lacks.
#pragma once

#include <memory>

#include "platform/pronouncer.hpp"

namespace ostrel::platform::flite {

std::shared_ptr<Pronouncer> makePronouncer();

}  // namespace ostrel::platform::flite
