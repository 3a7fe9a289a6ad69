#include "backends/whisper/whisper_finals.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/virtual_clock.hpp"

namespace ostrel::backends::whisper {
namespace {

namespace fs = std::filesystem;

struct WhisperFinals : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("finals-test-" + std::to_string(::getpid()));
  fs::path user = root / "user";
  fs::path system = root / "system";

  void SetUp() override {
    fs::create_directories(user);
    fs::create_directories(system);
  }
  void TearDown() override { fs::remove_all(root); }

  // A model folder whose files exist (their content is only read by a
  // recogniser).
  void install(const fs::path& where, const std::string& name, const std::string& weights = "not a model") {
    fs::create_directories(where / ("whisper-" + name));
    for (const char* file : {"config.json", "tokenizer.json"}) std::ofstream(where / ("whisper-" + name) / file) << "{}";
    std::ofstream(where / ("whisper-" + name) / "model.bin") << weights;
  }

  std::shared_ptr<platform::FinalEngine> engine() {
    FinalsConfig config;
    config.roots = {user, system};
    return makeFinals(std::make_shared<platform::sim::VirtualClock>(), config);
  }
};

TEST(WhisperLanguage, OfALocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_US", "en"}, {"en-GB", "en"}, {"en", "en"}, {"pt_BR.UTF-8", "pt"}, {"de_DE@euro", "de"},
      {"haw_US", "haw"}, {"IT_it", "it"}, {"", ""}, {"C", ""}, {"english", ""}, {"e1_US", ""}, {"../en", ""},
  };
  for (const auto& [locale, code] : cases) EXPECT_EQ(languageOf(locale), code) << locale;
}

TEST_F(WhisperFinals, EnglishTakesTheFirstInstalledByPreferenceOtherLanguagesAMultilingualOne) {
  EXPECT_EQ(engine()->modelFor("en_US"), "");
  install(system, "base");
  EXPECT_EQ(engine()->modelFor("en_US"), "whisper-base");
  EXPECT_EQ(engine()->modelFor("it_IT"), "whisper-base");
  install(system, "tiny.en");
  EXPECT_EQ(engine()->modelFor("en_US"), "whisper-tiny.en");
  EXPECT_EQ(engine()->modelFor("it_IT"), "whisper-base") << "an English-only model serves English only";
  EXPECT_EQ(engine()->modelFor("C"), "");
  // A folder that lacks a file is no model.
  fs::remove(system / "whisper-base" / "tokenizer.json");
  EXPECT_EQ(engine()->modelFor("it_IT"), "");
}

TEST_F(WhisperFinals, AModelTheUserInstalledIsTheirChoiceOverTheSystems) {
  install(system, "tiny.en");
  install(system, "base");
  install(user, "small");
  EXPECT_EQ(engine()->modelFor("en_US"), "whisper-small");
  EXPECT_EQ(engine()->modelFor("it_IT"), "whisper-small");
}

TEST_F(WhisperFinals, AModelInTheUsersFolderStandsInForTheSystemsOfTheSameName) {
  const fs::path real = "/usr/share/ostrel-ear/models/whisper-tiny.en";
  if (!fs::is_directory(real)) GTEST_SKIP() << "needs the Whisper model tiny.en (scripts/setup) at " << real;
  fs::create_directory_symlink(real, system / "whisper-tiny.en");
  auto system_only = engine()->makeRecognizer("en_US", {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::FinalRecognizer>>(system_only));

  install(user, "tiny.en", "the user's copy, damaged");
  auto made = engine()->makeRecognizer("en_US", {});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
  const std::string why = std::get<platform::Error>(made).description;
  EXPECT_EQ(why.rfind("The speech model whisper-tiny.en cannot be used: ", 0), 0u) << why;
}

TEST_F(WhisperFinals, NoModelIsAnErrorNotACrash) {
  auto made = engine()->makeRecognizer("fr_FR", {"Zoë"});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
  EXPECT_EQ(std::get<platform::Error>(made).description, "No Whisper model serves \"fr_FR\"");
}

}  // namespace
}  // namespace ostrel::backends::whisper
