/*
 * Sorts the strings of a request into entries to use and entries to report. read() repairs each
 * string first, because the letter and length checks stop at a malformed byte. A string is then
 * skipped, passed over as a repeat, counted beyond the limit or kept. skippedMessage() words its
 * report from the skipped and beyondLimit that read() left.
 */
#include "session/vocabulary.hpp"

#include <unordered_set>

#include <utf8proc.h>

#include "text/utf8.hpp"

namespace ostrel {

namespace {

// How much of a skipped entry its error shows: enough to find it in the list.
constexpr std::size_t kShownCharacters = 20;

bool hasLetter(const std::string& text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) return false;
    if (utf8::isLetter(cp)) return true;
    pos += n;
  }
  return false;
}

// The prefix is shorter in bytes only when a 49th character follows, so exactly 48 characters
// still fit.
bool tooLong(const std::string& text) {
  return utf8::firstCharacters(text, VocabularyList::kLongestEntry).size() < text.size();
}

}  // namespace

VocabularyList VocabularyList::read(const std::vector<std::string>& given) {
  VocabularyList list;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : given) {
    // Command lines are repaired on input; a list built some other way may
    // not be.
    std::string entry = utf8::repaired(raw);
    if (entry.empty() || !hasLetter(entry) || tooLong(entry)) {
      list.skipped.push_back(std::move(entry));
      continue;
    }
    // Tested before the limit, so a late repeat of a kept entry is not counted as left out.
    if (seen.contains(entry)) continue;
    if (list.entries.size() == kMostEntries) {
      ++list.beyondLimit;
      continue;
    }
    // The set takes its copy before the move below empties the string.
    seen.insert(entry);
    list.entries.push_back(std::move(entry));
  }
  return list;
}

std::string VocabularyList::skippedMessage() const {
  if (skipped.empty() && beyondLimit == 0) return "";
  std::string message;
  if (!skipped.empty()) {
    message = "vocabulary entries not used (empty, without a letter or longer than " +
              std::to_string(kLongestEntry) + " characters):";
    const char* separator = " ";
    for (const std::string& entry : skipped) {
      std::string shown = utf8::firstCharacters(entry, kShownCharacters);
      // Only an entry that was cut, one of 21 characters or more, gets the mark.
      if (shown.size() < entry.size()) shown += "\xE2\x80\xA6";  // an ellipsis
      message += separator;
      message += '"' + shown + '"';
      separator = ", ";
    }
  }
  if (beyondLimit > 0) {
    if (!message.empty()) message += "; ";
    message += std::to_string(beyondLimit) + " vocabulary entries beyond the first " +
               std::to_string(kMostEntries) + " not used";
  }
  return message;
}

}  // namespace ostrel
