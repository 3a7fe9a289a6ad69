// The words a `start` asks the recogniser to know for its session: names of
// the people in the call, of products and projects, the team's own terms.
// Pure: reading the list, never touching the recogniser.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel {

struct VocabularyList {
  // The longest entry used, in user-perceived characters: a word or a short
  // phrase, never a paragraph.
  static constexpr std::size_t kLongestEntry = 48;
  // The most entries a session uses; those after are left out.
  static constexpr std::size_t kMostEntries = 1000;

  // Entries in use, in the order given, each once.
  std::vector<std::string> entries;
  // Entries that cannot be used (empty, without a letter, too long), in the
  // order given.
  std::vector<std::string> skipped;
  // Usable entries left out after the first kMostEntries.
  std::size_t beyondLimit = 0;

  // Reads the strings a `start` gave. Entries repeated exactly are used once.
  static VocabularyList read(const std::vector<std::string>& given);
  // The text of the one `error` that names what was not used; empty when
  // everything was. A long entry is named by its beginning.
  std::string skippedMessage() const;
};

}  // namespace ostrel
