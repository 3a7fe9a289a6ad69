/*
 * Turns a locale identifier into a language and optional region, then matches these against lists
 * of model names. parseLocale does the reading for both modelNameFor, which only spells the name,
 * and pickModel, which searches the lists. Everything is lowered before comparison, so model names
 * must be lower case to match. No state is kept between calls.
 */
#include "backends/sphinx/locale_map.hpp"

#include <algorithm>
#include <cctype>

namespace ostrel::platform::sphinx {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for an empty string, so callers check the length as well. The cast matters because the
// ctype functions are undefined for negative char values.
bool allOf(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// The loop runs one step past the end to emit the last piece, so the result has at least one
// element, even for "", and parseLocale may call front(). The pieces are views into s and must not
// outlive its text.
std::vector<std::string_view> subtags(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '_' || s[i] == '-') {
      out.push_back(s.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return out;
}

// The region a bare language most often means, where it is not spelt like
// the language itself.
std::string usualRegion(const std::string& language) {
  static const std::pair<const char*, const char*> kUsual[] = {
      {"en", "us"}, {"zh", "cn"}, {"ja", "jp"}, {"ko", "kr"}, {"pt", "br"}, {"el", "gr"},
      {"uk", "ua"}, {"sv", "se"}, {"da", "dk"}, {"cs", "cz"}, {"hi", "in"}, {"fa", "ir"},
      {"he", "il"}, {"ar", "sa"}, {"vi", "vn"}, {"ca", "es"}, {"kk", "kz"}};
  for (const auto& [lang, region] : kUsual) {
    if (language == lang) return region;
  }
  // Covers languages spelt like their region: "fr" gives "fr", hence "fr-fr".
  return language;
}

}  // namespace

std::optional<LocaleTag> parseLocale(std::string_view identifier) {
  // POSIX locales carry a codeset (".UTF-8") and a modifier ("@euro") that
  // say nothing about the language.
  identifier = identifier.substr(0, identifier.find_first_of(".@"));
  auto parts = subtags(identifier);
  std::string_view language = parts.front();
  if (language.size() < 2 || language.size() > 3 || !allOf(language, std::isalpha)) {
    return std::nullopt;
  }
  LocaleTag tag{lower(language), {}};
  // "und" has a valid length and letters, so it needs its own test, made after lowering to catch
  // "UND" too.
  if (tag.language == "und") return std::nullopt;
  // The region is the first later subtag of two letters or three digits;
  // scripts ("Latn") and variants are skipped.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if ((p.size() == 2 && allOf(p, std::isalpha)) || (p.size() == 3 && allOf(p, std::isdigit))) {
      tag.region = lower(p);
      break;
    }
  }
  return tag;
}

std::optional<std::string> modelNameFor(std::string_view identifier) {
  auto tag = parseLocale(identifier);
  if (!tag) return std::nullopt;
  return tag->region.empty() ? tag->language : tag->language + "-" + tag->region;
}

std::optional<std::string> pickModel(std::string_view identifier,
                                     const std::vector<std::string>& installed,
                                     const std::vector<std::string>& downloadable) {
  auto tag = parseLocale(identifier);
  if (!tag) return std::nullopt;
  auto has = [](const std::vector<std::string>& models, const std::string& name) {
    return std::find(models.begin(), models.end(), name) != models.end();
  };
  std::vector<std::string> exact;
  if (!tag->region.empty()) exact.push_back(tag->language + "-" + tag->region);
  exact.push_back(tag->language);
  // Both lists are tried for one name before the next, so for "en-GB" a downloadable "en-gb" beats
  // an installed "en".
  for (const auto& name : exact) {
    if (has(installed, name) || has(downloadable, name)) return name;
  }
  // Here the list counts first: for "en-GB" with "en-in" installed and "en-us" downloadable,
  // "en-in" wins although "en-us" is the usual region.
  for (const auto* models : {&installed, &downloadable}) {
    auto usual = tag->language + "-" + usualRegion(tag->language);
    if (has(*models, usual)) return usual;
    std::optional<std::string> first;
    for (const auto& m : *models) {
      // The hyphen keeps "fi" from matching "fil-ph". Keeping the smallest name makes the choice
      // independent of list order.
      if (m.rfind(tag->language + "-", 0) == 0 && (!first || m < *first)) first = m;
    }
    if (first) return first;
  }
  return std::nullopt;
}

}  // namespace ostrel::platform::sphinx
