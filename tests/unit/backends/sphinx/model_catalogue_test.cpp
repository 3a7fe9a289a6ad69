// The model catalogue file: only complete, well-formed entries are kept.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backends/sphinx/model_catalogue.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

// Seven items go in and one comes out. The rejected ones have, in turn, an ftp URL, a zero size, a
// short checksum, a locale that names no language, no locale, and a type other than object.
TEST(Catalogue, KeepsOnlyCompleteEntries) {
  test::TempDir dir;
  // Upper case on purpose: the entry must come back with its checksum in lower case, so that
  // digests compare as plain strings.
  const std::string sha(64, 'A');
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
  // Stops the test on a wrong count, since entries[0] is read next.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "fr-fr");
  EXPECT_EQ(entries[0].size, 10u);
  EXPECT_EQ(entries[0].sha256, std::string(64, 'a'));

  // Unparsable and absent files both give an empty list, not an exception.
  std::ofstream(dir.path() / "broken.json") << "{\"models\": [";
  EXPECT_TRUE(loadCatalogue(dir.path() / "broken.json").empty());
  EXPECT_TRUE(loadCatalogue(dir.path() / "missing.json").empty());
}

// The catalogues come from outside the program: only a regular file of
// reasonable size is read, and nothing else can hold the read up.
TEST(Catalogue, ReadsOnlyRegularFilesOfReasonableSize) {
  test::TempDir dir;
  const std::string entry = R"({"models":[{"locale":"fr_FR","url":"https://example.invalid/fr.tar.gz","size":10,"sha256":")" +
                            std::string(64, 'a') + R"("}]})";
  std::ofstream(dir.path() / "good.json") << entry;
  // A link counts as what it points to, so one leading to a regular file is read.
  std::filesystem::create_symlink(dir.path() / "good.json", dir.path() / "link.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a loader that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "dir.json");
  // Trailing spaces keep the JSON valid, so the size alone can be the reason for rejecting this
  // file.
  std::ofstream(dir.path() / "big.json") << entry << std::string(kMaxCatalogueBytes, ' ');
  const std::pair<const char*, std::size_t> cases[] = {
      {"good.json", 1}, {"link.json", 1}, {"fifo.json", 0}, {"dir.json", 0}, {"big.json", 0}, {"", 0},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    // The empty name is passed as an empty path, because joining it to dir.path() would name the
    // directory instead.
    EXPECT_EQ(loadCatalogue(*name ? dir.path() / name : std::filesystem::path()).size(), entries);
  }
}

// An absolute XDG_CONFIG_HOME is used as it is; an unset, empty or relative one falls back to
// .config under HOME. If HOME is unset or relative too, the result is the empty path, which
// loadCatalogue answers with no entries.
TEST(Catalogue, TheUsersFollowsTheXdgRules) {
  struct Case {
    const char* config;  // XDG_CONFIG_HOME, or unset
    const char* home;    // HOME, or unset
    const char* path;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/ostrel-ear/models.json"},
      {nullptr, "/home/u", "/home/u/.config/ostrel-ear/models.json"},
      {"relative/conf", "/home/u", "/home/u/.config/ostrel-ear/models.json"},
      {"", "/home/u", "/home/u/.config/ostrel-ear/models.json"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  // Copies the value, since the pointer from getenv may not survive a later setenv. The optional
  // keeps an unset variable apart from an empty one.
  const auto keep = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto put = [](const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  const auto config = keep("XDG_CONFIG_HOME"), home = keep("HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config ? c.config : "-") + " " + (c.home ? c.home : "-"));
    put("XDG_CONFIG_HOME", c.config);
    put("HOME", c.home);
    EXPECT_EQ(userCataloguePath(), std::filesystem::path(c.path));
  }
  // The environment belongs to the whole process, so later tests must find it as it was. The loop
  // uses EXPECT, so a mismatch there still reaches these lines.
  put("XDG_CONFIG_HOME", config ? config->c_str() : nullptr);
  put("HOME", home ? home->c_str() : nullptr);
}

}  // namespace
}  // namespace ostrel::platform::sphinx
