// The model catalogue file: only complete, well-formed entries are kept.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sphinx/model_catalogue.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

// Loads a catalogue of seven entries in which every one but the first breaks a rule: an ftp URL, a
// size of 0, a three-character sha256, the locale "C", no locale at all, or not being an object. A
// truncated file and a missing one must then both give an empty list.
TEST(Catalogue, KeepsOnlyCompleteEntries) {
  test::TempDir dir;
  const std::string sha(64, 'A');
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before it is loaded.
  std::ofstream(dir.path() / "models.json") << R"({"models": [
    {"locale": "fr_FR", "url": "https://example.invalid/fr.tar.gz", "size": 10, "sha256": ")" << sha << R"("},
    {"locale": "de_DE", "url": "ftp://example.invalid/de.tar.gz", "size": 10, "sha256": ")" << sha << R"("},
    {"locale": "it_IT", "url": "https://example.invalid/it.tar.gz", "size": 0, "sha256": ")" << sha << R"("},
    {"locale": "es_ES", "url": "https://example.invalid/es.tar.gz", "size": 10, "sha256": "abc"},
    {"locale": "C", "url": "https://example.invalid/c.tar.gz", "size": 10, "sha256": ")" << sha << R"("},
    {"url": "https://example.invalid/x.tar.gz", "size": 10, "sha256": ")" << sha << R"("},
    "not an object"
  ]})";
  auto entries = loadCatalogue(dir.path() / "models.json");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "fr-fr");
  EXPECT_EQ(entries[0].size, 10u);
  // Written as 64 upper-case letters, the hash comes back in lower case.
  EXPECT_EQ(entries[0].sha256, std::string(64, 'a'));

  std::ofstream(dir.path() / "broken.json") << "{\"models\": [";
  EXPECT_TRUE(loadCatalogue(dir.path() / "broken.json").empty());
  EXPECT_TRUE(loadCatalogue(dir.path() / "missing.json").empty());
}

}  // namespace
}  // namespace ostrel::platform::sphinx
