/*
 * Reduces three candidate strings to one locale name; only the thin wrapper reads the environment.
 */
#include "session/locale.hpp"

#include <cstdlib>

namespace ostrel {

std::string localeIdentifier(const char* lcAll, const char* lcMessages, const char* lang) {
  std::string name;
  for (const char* value : {lcAll, lcMessages, lang}) {
    if (value && *value) {
      name = value;
      break;
    }
  }
  // The cut comes before the test below, so "C.UTF-8" also ends as "en_US_POSIX"; npos keeps an
  // unmarked name whole.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
  return name;
}

std::string currentLocaleIdentifier() {
  return localeIdentifier(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace ostrel
