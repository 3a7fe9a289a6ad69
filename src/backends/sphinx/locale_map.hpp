// Which speech model serves a locale identifier. Pure functions: the model
// store feeds them the names of the models it knows (installed or
// downloadable) and asks for the best one.
//
// Model names are lower-case language[-region] tags ("en-us"); locale
// identifiers come in POSIX or BCP 47 spelling ("en_US", "en-US",
// "en_GB.UTF-8", "sr-Latn-RS", "de_DE@euro").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::sphinx {

struct LocaleTag {
  std::string language;  // lower case, 2 or 3 letters
  std::string region;    // lower case, 2 letters or 3 digits; empty when none
};

// Nothing for identifiers that name no language ("", "C", "POSIX", "und").
std::optional<LocaleTag> parseLocale(std::string_view identifier);

// The model name a catalogue entry's locale stands for: "fr_FR" -> "fr-fr".
std::optional<std::string> modelNameFor(std::string_view identifier);

// The best model for `identifier`: the exact language and region (installed
// or not), else the language alone; failing both, any model of the language,
// an installed one first: the language's usual region ("en-us" for "en",
// "fr-fr" for "fr"), else the first in name order. Nothing when no model
// speaks the language.
std::optional<std::string> pickModel(std::string_view identifier,
                                     const std::vector<std::string>& installed,
                                     const std::vector<std::string>& downloadable = {});

}  // namespace ostrel::platform::sphinx
