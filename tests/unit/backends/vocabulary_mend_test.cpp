/*
 * Runs a table of transcripts through mendVocabulary and compares the whole returned text. Each
 * case pairs the live text with the final text and a vocabulary, and one parameterised test body
 * checks them all. In the expected texts an entry replaces a similar spelling in the final text
 * when the live text holds it too; the rest, leading space and punctuation included, stays as it
 * was.
 */
#include "backends/two_pass/vocabulary_mend.hpp"

#include <gtest/gtest.h>

namespace ostrel::platform::twopass {
namespace {

struct Case {
  const char* name;
  const char* live;
  const char* final;
  std::vector<std::string> vocabulary;
  const char* expected;
};

class VocabularyMend : public ::testing::TestWithParam<Case> {};

TEST_P(VocabularyMend, PutsBackTheEntriesTheFirstPassHeard) {
  const Case& c = GetParam();
  EXPECT_EQ(mendVocabulary(c.live, c.final, c.vocabulary), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VocabularyMend,
    ::testing::Values(
        Case{"a name spelt as it sounds", "ask zorvane about it", " Ask Zorvain about it.", {"Zorvane"},
             " Ask Zorvane about it."},
        Case{"split in two by the final pass", "ngozi will call", " N. Gozi will call.", {"Ngozi"},
             " Ngozi will call."},
        Case{"punctuation around it stays", "thanks oluwaseun", " Thanks, Olu Washeun!", {"Oluwaseun"},
             " Thanks, Oluwaseun!"},
        Case{"a phrase", "the kestrel byte launch", " The Kestrel bite launch.", {"Kestrel Byte"},
             " The Kestrel Byte launch."},
        Case{"already there", "call zoë", " Call Zoë.", {"Zoë"}, " Call Zoë."},
        Case{"not heard by the first pass", "call me later", " Call Zoey later.", {"Zoë"}, " Call Zoey later."},
        Case{"nothing spelt like it", "velmora is ready", " The report is ready.", {"Velmora"},
             " The report is ready."},
        Case{"two entries, each once", "przemyslaw and siobhan", " Pshemislav and Siobahn.",
             {"Przemyslaw", "Siobhan"}, " Przemyslaw and Siobhan."},
        Case{"no vocabulary", "anything", " Anything.", {}, " Anything."},
        Case{"an empty final (no speech)", "zorvane", "", {"Zorvane"}, ""}),
    [](const auto& param) {
      std::string n = param.param.name;
      // GoogleTest wants letters, digits and underscores here, so "a phrase" becomes a_phrase.
      // Names must stay distinct after the replacement. The cast keeps the argument within
      // isalnum's range where char is signed.
      for (auto& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

}  // namespace
}  // namespace ostrel::platform::twopass
