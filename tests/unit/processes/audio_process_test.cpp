// Equality of catalogue entries, which the watcher's change detection rests on.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes/audio_process.hpp"

namespace ostrel::test {
namespace {

// Each case changes one copy of a base entry and compares it with the untouched base, so the
// weight of a single field in operator== shows on its own. Valid text counts as equal when it is
// canonically equivalent, while invalid UTF-8 falls back to a byte comparison.
const AudioProcess kBase{.objectID = 7, .pid = 70, .bundle = "org.caf\u00e9.app", .name = "Caf\u00e9",
                         .mic = true, .output = false};

struct EqualityCase {
  const char* what;
  std::function<void(AudioProcess&)> change;
  bool equal;
};

TEST(AudioProcessEquality, AllSixFieldsStringsByCanonicalEquivalence) {
  // "Cafe" plus U+0301 composes to the base's "Café", so differing bytes still compare equal;
  // U+0300 composes to another letter and must not.
  const std::vector<EqualityCase> cases{
      {"identical", [](AudioProcess&) {}, true},
      {"name decomposed", [](AudioProcess& p) { p.name = "Cafe\u0301"; }, true},
      {"bundle decomposed", [](AudioProcess& p) { p.bundle = "org.cafe\u0301.app"; }, true},
      {"objectID", [](AudioProcess& p) { p.objectID = 8; }, false},
      {"pid", [](AudioProcess& p) { p.pid = -70; }, false},
      {"bundle", [](AudioProcess& p) { p.bundle = "org.cafe.app"; }, false},
      {"name accent", [](AudioProcess& p) { p.name = "Cafe\u0300"; }, false},
      {"name case", [](AudioProcess& p) { p.name = "caf\u00e9"; }, false},
      // Compatibility forms are not canonical forms: the ligature stays apart.
      {"name compatibility form", [](AudioProcess& p) { p.name = "\uFB01"; }, false},
      {"mic", [](AudioProcess& p) { p.mic = false; }, false},
      {"output", [](AudioProcess& p) { p.output = true; }, false},
  };
  for (const auto& c : cases) {
    AudioProcess other = kBase;
    c.change(other);
    // Both operand orders are tried because equality has to be symmetric.
    EXPECT_EQ(kBase == other, c.equal) << c.what;
    EXPECT_EQ(other == kBase, c.equal) << c.what;
  }
}

TEST(AudioProcessEquality, InvalidTextComparesByBytes) {
  AudioProcess a = kBase, b = kBase;
  // The byte 0xFF cannot occur in UTF-8. Replacing bad bytes with U+FFFD before comparing would
  // wrongly make the FF and FE names equal.
  a.name = "bad\xFF";
  b.name = "bad\xFF";
  EXPECT_TRUE(a == b);
  b.name = "bad\xFE";
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace ostrel::test
