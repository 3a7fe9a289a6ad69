// One audio process object of the catalogue.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

struct AudioProcess {
  std::uint32_t objectID = 0;
  std::int32_t pid = 0;
  std::string bundle;  // empty when the system reports none
  std::string name;
  bool mic = false;     // running audio input
  bool output = false;  // running audio output
};

// All six fields equal, strings by canonical equivalence (NFC forms equal).
bool operator==(const AudioProcess& a, const AudioProcess& b);

}  // namespace ostrel
