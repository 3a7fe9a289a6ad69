// The identifier of the user's current locale, e.g. "en_US".
#pragma once

#include <string>

namespace ostrel {

// Resolved from LC_ALL, then LC_MESSAGES, then LANG (the first that is set and
// not empty, as the C library does), without the encoding or modifier
// ("de_DE.UTF-8@euro" gives "de_DE"). The C and POSIX locales are
// "en_US_POSIX".
std::string currentLocaleIdentifier();

// The same resolution over given values, for tests.
std::string localeIdentifier(const char* lcAll, const char* lcMessages, const char* lang);

}  // namespace ostrel
