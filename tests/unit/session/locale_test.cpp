// The current locale's identifier from the standard locale variables.
#include <gtest/gtest.h>

#include "session/locale.hpp"

namespace ostrel {
namespace {

// Null stands for an unset variable and `""` for one that is set but empty; both fall through to
// the next variable.
TEST(Locale, FirstSetVariableWithoutEncodingOrModifier) {
  struct Row {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* identifier;
  };
  // Everything from the first `.` or `@` is cut, so `sr_RS.UTF-8@latin` gives `sr_RS`. `C` and
  // `POSIX` count as set: with LC_ALL at `C`, `de_DE.UTF-8` in LC_MESSAGES is passed over.
  const Row rows[] = {
      {"fr_FR.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", "fr_FR"},  // LC_ALL wins
      {nullptr, "de_DE.UTF-8", "es_ES.UTF-8", "de_DE"},        // then LC_MESSAGES
      {"", "", "es_ES.UTF-8", "es_ES"},                        // empty counts as unset
      {nullptr, nullptr, "pt_BR", "pt_BR"},
      {nullptr, nullptr, "de_DE@euro", "de_DE"},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", "sr_RS"},
      {nullptr, nullptr, "en", "en"},
      {"C", "de_DE.UTF-8", nullptr, "en_US_POSIX"},
      {nullptr, "POSIX", "de_DE", "en_US_POSIX"},
      {nullptr, nullptr, "C.UTF-8", "en_US_POSIX"},
      {nullptr, nullptr, nullptr, "en_US_POSIX"},
      {"", "", "", "en_US_POSIX"},
      {nullptr, nullptr, ".UTF-8", "en_US_POSIX"},
  };
  for (const auto& row : rows) {
    // A std::string cannot be built from a null pointer, so an unset variable is traced as `-`.
    SCOPED_TRACE(std::string(row.lcAll ? row.lcAll : "-") + " " + (row.lcMessages ? row.lcMessages : "-") +
                 " " + (row.lang ? row.lang : "-"));
    EXPECT_EQ(localeIdentifier(row.lcAll, row.lcMessages, row.lang), row.identifier);
  }
}

}  // namespace
}  // namespace ostrel
