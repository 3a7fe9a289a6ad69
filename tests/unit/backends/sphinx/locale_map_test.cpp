// Locale to model: every spelling of a locale, and installed models before downloads.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/sphinx/locale_map.hpp"

namespace ostrel::platform::sphinx {
namespace {

// An exact language and region wins (fr_CA gives fr-ca); otherwise another model of the language
// stands in (en_AU gives en-us). List order alone does not settle that choice: plain pt gives
// pt-br although pt-pt comes first. Locales with no usable language part, such as "_US" or
// "en1_US", give no model at all.
TEST(LocaleMap, PicksTheModelForEachSpellingOfALocale) {
  const std::vector<std::string> installed = {"en-us", "de-de"};
  const std::vector<std::string> downloadable = {"en-gb", "fr-fr", "fr-ca", "pt-pt", "pt-br"};
  struct Case {
    const char* locale;
    std::optional<std::string> model;
  } cases[] = {
      {"en_US", "en-us"},        {"en-US", "en-us"},       {"en", "en-us"},
      {"EN_us", "en-us"},        {"en_US.UTF-8", "en-us"}, {"en_GB.UTF-8", "en-gb"},
      {"en_AU", "en-us"},        {"en-Latn-US", "en-us"},  {"en_IN@euro", "en-us"},
      {"en_US_POSIX", "en-us"},
      {"de", "de-de"},           {"de_AT", "de-de"},       {"fr", "fr-fr"},
      {"fr_CA", "fr-ca"},        {"fr_BE", "fr-fr"},       {"pt", "pt-br"},
      {"pt_PT", "pt-pt"},        {"es_ES", std::nullopt},  {"C", std::nullopt},
      {"POSIX", std::nullopt},   {"", std::nullopt},       {"und", std::nullopt},
      {"e", std::nullopt},       {"en1_US", std::nullopt}, {"_US", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickModel(c.locale, installed, downloadable), c.model) << c.locale;
  }
}

TEST(LocaleMap, PrefersAnInstalledModelOfTheLanguageOverADownload) {
  // The exact region beats even an installed model of the same language, so the installed en-us
  // loses to en-nz here. Without en-nz on offer, the next call takes the installed en-gb.
  EXPECT_EQ(pickModel("en_NZ", {"en-us"}, {"en-gb", "en-nz"}), "en-nz");
  EXPECT_EQ(pickModel("en_NZ", {"en-gb"}, {"en-us"}), "en-gb");
  EXPECT_EQ(modelNameFor("fr_FR.UTF-8"), "fr-fr");
  EXPECT_EQ(modelNameFor("es-419"), "es-419");
  // The script subtag is dropped, which leaves the bare language, while a numeric region such as
  // 419 is kept.
  EXPECT_EQ(modelNameFor("zh-Hant"), "zh");
}

}  // namespace
}  // namespace ostrel::platform::sphinx
