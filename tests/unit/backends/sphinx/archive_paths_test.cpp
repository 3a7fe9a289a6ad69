// Archive entry paths: inside their directory, or refused.
#include <gtest/gtest.h>

#include "backends/sphinx/archive.hpp"

namespace ostrel::platform::sphinx {
namespace {

// Paths resolve against a base that is itself relative to the root: "../x" from "a/b" lands on
// "a/x", while "../../../x" climbs past the root. A base that already escapes, like "../a", is
// refused whatever the path; so is an empty path, though "." is accepted.
TEST(ArchivePaths, StayInsideTheirDirectoryOrAreRefused) {
  struct Case {
    const char* path;
    const char* base;
    bool inside;
  } cases[] = {
      {"model/mdef", "", true},    {"./model/mdef", "", true},   {".", "", true},
      {"a/../b", "", true},        {"../evil", "", false},       {"a/../../evil", "", false},
      {"/etc/passwd", "", false},  {"", "", false},              {"../x", "a/b", true},
      {"../../x", "a/b", true},    {"../../../x", "a/b", false}, {"/x", "a", false},
      {"x", "../a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staysInside(c.path, c.base), c.inside) << c.path << " from " << c.base;
  }
}

}  // namespace
}  // namespace ostrel::platform::sphinx
