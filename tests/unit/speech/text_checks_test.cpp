// Pure pieces of the speech backend: locale to model, archive paths, the
// catalogue, SHA-256, the timeline of stamps.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sphinx/archive.hpp"
#include "platform/sphinx/locale_map.hpp"
#include "platform/sphinx/model_catalogue.hpp"
#include "platform/sphinx/sha256.hpp"
#include "platform/sphinx/timeline.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

// Calls each helper directly and compares its result with fixed values; the tests share no state,
// and only the catalogue test touches the disk, in a temporary directory. The locale and path
// checks run over tables and print the failing input. The hash is fed in pieces of several sizes,
// and the timeline test builds on its own earlier appends, so the order of its steps matters.
TEST(LocaleMap, PicksTheModelForEachSpellingOfALocale) {
  // An exact match wins from either list: en_GB takes the downloadable en-gb although en-us is
  // installed. Otherwise another model of the language serves, so en_AU gets en-us and fr_BE gets
  // fr-fr. List order alone does not decide: plain pt gives pt-br, though pt-pt comes first.
  const std::vector<std::string> installed = {"en-us", "de-de"};
  const std::vector<std::string> downloadable = {"en-gb", "fr-fr", "fr-ca", "pt-pt", "pt-br"};
  struct Case {
    const char* locale;
    // Empty when no model fits: es_ES is well formed, but neither list has Spanish.
    std::optional<std::string> model;
  } cases[] = {
      {"en_US", "en-us"},        {"en-US", "en-us"},       {"en", "en-us"},
      {"EN_us", "en-us"},        {"en_US.UTF-8", "en-us"}, {"en_GB.UTF-8", "en-gb"},
      {"en_AU", "en-us"},        {"en-Latn-US", "en-us"},  {"en_IN@euro", "en-us"},
      {"en_US_POSIX", "en-us"},
      {"de", "de-de"},           {"de_AT", "de-de"},       {"fr", "fr-fr"},
      {"fr_CA", "fr-ca"},        {"fr_BE", "fr-fr"},       {"pt", "pt-br"},
      {"pt_PT", "pt-pt"},        {"es_ES", std::nullopt},  {"C", std::nullopt},
      {"POSIX", std::nullopt},   {"", std::nullopt},       {"und", std::nullopt},
      {"e", std::nullopt},       {"en1_US", std::nullopt}, {"_US", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickModel(c.locale, installed, downloadable), c.model) << c.locale;
  }
}

TEST(LocaleMap, PrefersAnInstalledModelOfTheLanguageOverADownload) {
  EXPECT_EQ(pickModel("en_NZ", {"en-us"}, {"en-gb", "en-nz"}), "en-nz");
  // With no en-nz in either list, the installed en-gb beats the downloadable en-us.
  EXPECT_EQ(pickModel("en_NZ", {"en-gb"}, {"en-us"}), "en-gb");
  EXPECT_EQ(modelNameFor("fr_FR.UTF-8"), "fr-fr");
  // A numeric region stays in the name, while a script such as Hant is dropped.
  EXPECT_EQ(modelNameFor("es-419"), "es-419");
  EXPECT_EQ(modelNameFor("zh-Hant"), "zh");
}

TEST(ArchivePaths, StayInsideTheirDirectoryOrAreRefused) {
  struct Case {
    const char* path;
    // The directory the path is resolved from, itself relative to the root: from a/b, "../../x"
    // lands on x in the root, and one more ".." leaves it. A base that is already outside fails
    // whatever the path.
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

TEST(Sha256, MatchesTheStandardVectorsWhateverTheChunking) {
  auto digest = [](const std::string& text, std::size_t chunk) {
    Sha256 h;
    // Empty text skips the loop, so its digest comes from a hasher that was never updated.
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      h.update(text.data() + at, std::min(chunk, text.size() - at));
    }
    return h.hexDigest();
  };
  // These 56 bytes leave no room in a 64-byte block for the 9 bytes of minimum padding, so the
  // padding spills into a second block.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  for (std::size_t chunk : {1, 7, 64, 1000, 4096}) {
    EXPECT_EQ(digest("", chunk), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc", chunk), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest(twoBlocks, chunk),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
  // 4093 is not a multiple of 64, so partial blocks carry over between updates; the last piece has
  // 1308 bytes.
  EXPECT_EQ(digest(million, 4093), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Catalogue, KeepsOnlyCompleteEntries) {
  test::TempDir dir;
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
  // Stops the test here on a wrong count, before entries[0] is read.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "fr-fr");
  EXPECT_EQ(entries[0].size, 10u);
  EXPECT_EQ(entries[0].sha256, std::string(64, 'a'));

  std::ofstream(dir.path() / "broken.json") << "{\"models\": [";
  EXPECT_TRUE(loadCatalogue(dir.path() / "broken.json").empty());
  EXPECT_TRUE(loadCatalogue(dir.path() / "missing.json").empty());
}

TEST(Timeline, MapsDecoderSamplesToTheStampsOfTheirInputs) {
  Timeline t(16000);
  EXPECT_FALSE(t.at(0).isValid());
  t.append(0, MediaTime::make(48000, 16000));      // stream starts at 3 s
  t.append(1600, MediaTime::make(49600, 16000));   // contiguous
  t.append(3200, MediaTime::make(160000, 16000));  // stamps jump to 10 s
  t.append(4800, MediaTime::make(480000, 48000));  // another timescale
  EXPECT_DOUBLE_EQ(t.at(800).seconds(), 3.05);
  EXPECT_DOUBLE_EQ(t.at(3200 + 160).seconds(), 10.01);
  // Sample 4816 is 16 samples into its input: 1 ms at 16000 Hz, or 48 ticks of the 48000
  // timescale.
  EXPECT_EQ(t.at(4800 + 16).value, 480000 + 48);
  EXPECT_EQ(t.at(4800 + 16).timescale, 48000);
  auto r = t.range(1600, 1600 + 320);
  EXPECT_DOUBLE_EQ(r.start.seconds(), 3.1);
  EXPECT_DOUBLE_EQ(r.duration.seconds(), 0.02);

  t.forgetBefore(4000);  // keeps the input that holds sample 4000
  // The input from 3200 survives, so sample 4000 is still 800 samples, or 0.05 s, past its 10 s
  // stamp.
  EXPECT_DOUBLE_EQ(t.at(4000).seconds(), 10.05);
  t.append(6400, MediaTime{});  // an input without a usable stamp
  EXPECT_FALSE(t.at(6500).isValid());
  // Sample 4000 has a valid stamp, but the end at 6500 has none, which makes the whole range
  // invalid.
  EXPECT_FALSE(t.range(4000, 6500).start.isValid());
}

}  // namespace
}  // namespace ostrel::platform::sphinx
