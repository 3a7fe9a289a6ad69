// A session's own words, made ready for the decoders of its analysis: each
// word of each entry under the key the dictionary spells words by (lower-case
// ASCII letters and apostrophes), with the way the entry wrote it and the
// pronunciations a pronouncer gives for it. Immutable once made; shared by
// the decoders of one analysis.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/pronouncer.hpp"

namespace ostrel::platform::sphinx {

class Vocabulary {
 public:
  struct Word {
    std::string key;      // "zoe"
    std::string written;  // "Zoë"
    // ARPAbet, upper case, most likely first; tried when the dictionary
    // lacks the word.
    std::vector<std::string> pronunciations;
  };

  // The words of `entries`, each key once (the first writing wins). Without
  // a pronouncer, words get no pronunciations: only those the dictionary
  // has can be recognised. Every word gets the language-model probability
  // 10^`log10Probability`.
  static std::shared_ptr<const Vocabulary> make(const std::vector<std::string>& entries,
                                                Pronouncer* pronouncer, double log10Probability);

  const std::vector<Word>& words() const { return words_; }
  // A unigram language model of every word in the ARPA text format.
  std::string languageModel() const;
  // `hypothesis` (keys separated by single spaces) with each word of this
  // vocabulary written as its entry wrote it.
  std::string written(std::string_view hypothesis) const;
  // One key as its entry wrote it; other words unchanged.
  std::string writtenWord(const std::string& key) const;

 private:
  std::vector<Word> words_;
  std::unordered_map<std::string, std::size_t> byKey_;
  double log10Probability_ = 0;
};

// The words of one entry as written: runs of letters (with their combining
// marks) and inner apostrophes; anything else separates them. Words of a
// single letter are left out: as vocabulary they would fire on every sound.
std::vector<std::string> writtenWords(std::string_view entry);
// The dictionary key of a written word: lower case, accents removed, a few
// letters spelt the way English spells them ("ø" as "o", "æ" as "ae");
// empty when a letter has no such spelling (another script).
std::string dictionaryKey(std::string_view word);

}  // namespace ostrel::platform::sphinx
