/*
 * Turns a session's own words into what the decoder needs and turns its output back. make() splits
 * entries into written words, reduces each to a plain a-z key and stores both; languageModel()
 * then lists the keys, and written() swaps recognised keys for the stored spellings. The key links
 * both directions, so it must be unique.
 */
#include "backends/sphinx/vocabulary.hpp"

#include <cstdio>
#include <cstdlib>

#include <utf8proc.h>

#include "text/utf8.hpp"

namespace ostrel::platform::sphinx {

namespace {

// Combining marks continue a word, so an accent stored as its own code point does not split it.
bool isMark(utf8proc_int32_t cp) {
  const auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

bool isApostrophe(utf8proc_int32_t cp) { return cp == '\'' || cp == 0x2019; }

// Latin letters that lose nothing to decomposition but have a usual English
// spelling. Lower case: the text is case-folded first.
const char* spelling(utf8proc_int32_t cp) {
  switch (cp) {
    case 0x00F8: return "o";   // ø
    case 0x0142: return "l";   // ł
    case 0x00E6: return "ae";  // æ
    case 0x0153: return "oe";  // œ
    case 0x0111: return "d";   // đ
    case 0x00F0: return "d";   // ð
    case 0x00FE: return "th";  // þ
    case 0x0131: return "i";   // dotless i
    default: return nullptr;
  }
}

struct CodePoints {
  std::string_view text;
  utf8proc_ssize_t pos = 0;
  // The next code point and its byte length; false at the end or at bytes
  // that are not UTF-8.
  bool next(utf8proc_int32_t& cp, utf8proc_ssize_t& length) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    if (pos >= size) return false;
    // A negative result means invalid UTF-8: iteration stops there and the rest of the text is
    // ignored.
    length = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (length <= 0) return false;
    pos += length;
    return true;
  }
};

}  // namespace

// Letters build a word, and whatever is neither letter, mark nor apostrophe ends it: "Zoë's
// 3D-print" gives "Zoë's" and "print", the lone "D" being dropped.
std::vector<std::string> writtenWords(std::string_view entry) {
  std::vector<std::string> words;
  std::string word;
  // Counts letters only, so marks and apostrophes cannot lift a single letter over the minimum of
  // two.
  std::size_t letters = 0;
  auto close = [&] {
    while (!word.empty() && (word.back() == '\'')) word.pop_back();
    if (letters > 1) words.push_back(word);
    word.clear();
    letters = 0;
  };
  CodePoints points{entry};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t length = 0;
  while (points.next(cp, length)) {
    // next() has already moved pos past the code point, so its bytes start length earlier.
    const std::string_view bytes = entry.substr(std::size_t(points.pos - length), std::size_t(length));
    if (utf8::isLetter(cp)) {
      word += bytes;
      ++letters;
    } else if (isMark(cp) && !word.empty()) {
      word += bytes;
    } else if (isApostrophe(cp) && letters > 0) {
      word += bytes;
    } else {
      close();
    }
  }
  close();
  return words;
}

// Case folding and mark stripping come first, then the spelling table: "Łódź" becomes "łodz", then
// "lodz". An empty key means that the word cannot be used.
std::string dictionaryKey(std::string_view word) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(word.data()), static_cast<utf8proc_ssize_t>(word.size()),
      &mapped, utf8proc_option_t(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD));
  if (n < 0 || mapped == nullptr) return "";
  const std::string folded(reinterpret_cast<const char*>(mapped), std::size_t(n));
  // utf8proc_map allocates the result with malloc and leaves it to the caller, hence the copy into
  // folded first.
  std::free(mapped);
  std::string key;
  CodePoints points{folded};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t length = 0;
  while (points.next(cp, length)) {
    if (cp >= 'a' && cp <= 'z') {
      key += char(cp);
    } else if (isApostrophe(cp)) {
      if (!key.empty()) key += '\'';
    } else if (const char* s = spelling(cp)) {
      key += s;
    } else if (utf8::isLetter(cp)) {
      // A letter with no a-z spelling rejects the whole word, since skipping it would leave a key
      // for some other word.
      return "";
    }
  }
  while (!key.empty() && key.back() == '\'') key.pop_back();
  return key;
}

std::shared_ptr<const Vocabulary> Vocabulary::make(const std::vector<std::string>& entries,
                                                   Pronouncer* pronouncer, double log10Probability) {
  auto vocabulary = std::make_shared<Vocabulary>();
  vocabulary->log10Probability_ = log10Probability;
  for (const std::string& entry : entries) {
    for (std::string& written : writtenWords(entry)) {
      std::string key = dictionaryKey(written);
      // The first spelling wins: after "Zoë", a later "ZOE" has the same key "zoe" and is skipped.
      if (key.size() < 2 || vocabulary->byKey_.contains(key)) continue;
      Word word{key, std::move(written), {}};
      if (pronouncer) word.pronunciations = pronouncer->pronounce(key);
      // The size before the push is the index the new word gets, so this must precede push_back.
      vocabulary->byKey_.emplace(key, vocabulary->words_.size());
      vocabulary->words_.push_back(std::move(word));
    }
  }
  return vocabulary;
}

// Writes a unigram model in the ARPA text format, with the same probability for each word, as in
// "-4.0000 zoe". The count in the header has to match the lines that follow.
std::string Vocabulary::languageModel() const {
  char probability[32];
  std::snprintf(probability, sizeof probability, "%.4f", log10Probability_);
  std::string text = "\\data\\\nngram 1=" + std::to_string(words_.size()) + "\n\n\\1-grams:\n";
  for (const Word& w : words_) text += std::string(probability) + ' ' + w.key + '\n';
  text += "\n\\end\\\n";
  return text;
}

// Words outside the vocabulary come back unchanged.
std::string Vocabulary::writtenWord(const std::string& key) const {
  const auto found = byKey_.find(key);
  return found == byKey_.end() ? key : words_[found->second].written;
}

std::string Vocabulary::written(std::string_view hypothesis) const {
  std::string out;
  std::size_t at = 0;
  // The last word has no space after it, so the end of the text stands in for one and at then
  // passes the size, ending the loop. Repeated spaces collapse into one.
  while (at <= hypothesis.size()) {
    std::size_t space = hypothesis.find(' ', at);
    if (space == std::string_view::npos) space = hypothesis.size();
    if (space > at) {
      if (!out.empty()) out += ' ';
      out += writtenWord(std::string(hypothesis.substr(at, space - at)));
    }
    at = space + 1;
  }
  return out;
}

}  // namespace ostrel::platform::sphinx
