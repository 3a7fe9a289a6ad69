/*
 * Checks how the engine picks, offers and installs speech models, using real folders under a
 * temporary root. The first fixture writes fake models into a user and a system folder, then asks
 * an engine which one serves a locale. The second adds a local HTTP server and a JSON catalogue,
 * so that a request runs from status through download to install in the user's folder. Folders and
 * catalogue are put in place before the engine that is to see them is built.
 */
#include "backends/whisper/whisper_finals.hpp"
#include "backends/whisper/model_catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "backends/sphinx/downloader.hpp"
#include "backends/sphinx/sha256.hpp"
#include "sim/virtual_clock.hpp"
#include "support/http_server.hpp"

namespace ostrel::backends::whisper {
namespace {

namespace fs = std::filesystem;

struct WhisperFinals : ::testing::Test {
  // The process id keeps test processes that run at once out of each other's folders. The other
  // paths are built from root, so root must stay declared before them.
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

  // Each call builds a new engine, so an expectation made after a folder changes does not depend
  // on what an earlier engine saw. With no catalogue set, only models already in the two roots can
  // be found.
  std::shared_ptr<platform::FinalEngine> engine() {
    FinalsConfig config;
    config.roots = {user, system};
    return makeFinals(std::make_shared<platform::sim::VirtualClock>(), config);
  }
};

TEST(WhisperLanguage, OfALocale) {
  // The code is the part before region, encoding or modifier, in lower case: pt_BR.UTF-8 gives pt.
  // Three letters pass, as in haw, but a single letter, seven letters, a digit or path characters
  // give an empty code.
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
  // C yields no language code, so neither installed model is offered.
  EXPECT_EQ(engine()->modelFor("C"), "");
  // A folder that lacks a file is no model.
  fs::remove(system / "whisper-base" / "tokenizer.json");
  // tiny.en is still complete but serves English only, so losing base leaves Italian with nothing.
  EXPECT_EQ(engine()->modelFor("it_IT"), "");
}

TEST_F(WhisperFinals, AModelTheUserInstalledIsTheirChoiceOverTheSystems) {
  install(system, "tiny.en");
  install(system, "base");
  // The user's model is multilingual, yet it must win for English over the system's tiny.en, which
  // beat a multilingual model when both lay in one folder.
  install(user, "small");
  EXPECT_EQ(engine()->modelFor("en_US"), "whisper-small");
  EXPECT_EQ(engine()->modelFor("it_IT"), "whisper-small");
}

TEST_F(WhisperFinals, AModelInTheUsersFolderStandsInForTheSystemsOfTheSameName) {
  const fs::path real = "/usr/share/ostrel-ear/models/whisper-tiny.en";
  if (!fs::is_directory(real)) GTEST_SKIP() << "needs the Whisper model tiny.en (scripts/setup) at " << real;
  // The link puts the real model in the temporary system root without a copy. TearDown's
  // remove_all deletes the link itself and does not follow it.
  fs::create_directory_symlink(real, system / "whisper-tiny.en");
  auto system_only = engine()->makeRecognizer("en_US", {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::FinalRecognizer>>(system_only));
  EXPECT_EQ(std::get<std::unique_ptr<platform::FinalRecognizer>>(system_only)->model(), "whisper-tiny.en");

  // Same name, but model.bin now holds plain text. The expected result is an error, not a silent
  // fall back to the working system model.
  install(user, "tiny.en", "the user's copy, damaged");
  auto made = engine()->makeRecognizer("en_US", {});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
  const std::string why = std::get<platform::Error>(made).description;
  // A backward search from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(why.rfind("The speech model whisper-tiny.en cannot be used: ", 0), 0u) << why;
}

TEST_F(WhisperFinals, NoModelIsAnErrorNotACrash) {
  auto made = engine()->makeRecognizer("fr_FR", {"Zoë"});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
  EXPECT_EQ(std::get<platform::Error>(made).description, "No Whisper model serves \"fr_FR\"");
}

std::string sha256(const std::string& bytes) {
  platform::sphinx::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hexDigest();
}

// Base members are initialised first, so root is ready when catalogue is formed. The base's SetUp
// and TearDown still run; engine() is not virtual and is hidden by the one here.
struct WhisperCatalogue : WhisperFinals {
  test::HttpServer server;
  fs::path catalogue = root / "models.json";
  // A std::map iterates by key, so entry() lists config.json, model.bin and tokenizer.json in that
  // order: in the tests below files[0] is config.json and files[1] is model.bin.
  std::map<std::string, std::string> files{
      {"config.json", "{}"}, {"tokenizer.json", "{\"model\":{}}"}, {"model.bin", std::string(4096, 'w')}};

  // A catalogue entry for `name` whose files the server holds.
  nlohmann::json entry(const std::string& name, bool multilingual) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [file, body] : files) {
      server.serve("/" + name + "/" + file, body);
      list.push_back({{"name", file}, {"url", server.url("/" + name + "/" + file)},
                      {"size", body.size()}, {"sha256", sha256(body)}});
    }
    return {{"name", name}, {"multilingual", multilingual}, {"files", list}};
  }
  void write(const nlohmann::json& models) { std::ofstream(catalogue) << nlohmann::json{{"whisper", models}}.dump(); }

  std::shared_ptr<platform::FinalEngine> engine() {
    FinalsConfig config;
    config.roots = {user, system};
    config.installRoot = user;
    config.catalogues = {catalogue};
    config.fetch = [](const std::string& url, const fs::path& file, std::uint64_t size, const std::string& digest,
                      const std::function<void(std::uint64_t)>& onBytes, const std::atomic<bool>* cancelled) {
      return platform::sphinx::download(url, file, size, digest, {}, onBytes, cancelled);
    };
    return makeFinals(std::make_shared<platform::sim::VirtualClock>(), config);
  }
};

TEST_F(WhisperCatalogue, ReadsOnlyEntriesThatNameNothingOutsideTheModelsFolder) {
  auto good = entry("tiny.en", false);
  // Each case copies the good entry and changes one thing, so a refusal has a single cause.
  auto with = [&](auto change) {
    auto e = good;
    change(e);
    return e;
  };
  // Eleven bad entries come first and two good ones last, so a bad entry must not end the reading.
  // The last one keeps the URLs of tiny.en under the name base, which is accepted.
  write({with([](auto& e) { e["name"] = "../escape"; }),
         with([](auto& e) { e["name"] = ".hidden"; }),
         with([](auto& e) { e["name"] = "a/b"; }),
         with([](auto& e) { e["files"][0]["name"] = "../config.json"; }),
         with([](auto& e) { e["files"][0]["name"] = "sub/config.json"; }),
         with([](auto& e) { e["files"][0]["url"] = "file:///etc/passwd"; }),
         with([](auto& e) { e["files"][0]["size"] = 0; }),
         with([](auto& e) { e["files"][0]["sha256"] = "abc"; }),
         with([](auto& e) { e["files"][1]["name"] = e["files"][0]["name"]; }),
         with([](auto& e) { e["files"] = nlohmann::json::array(); }),
         with([](auto& e) { e["multilingual"] = "yes"; }),
         good, with([](auto& e) { e["name"] = "base"; })});
  auto models = loadCatalogue(catalogue);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].name, "tiny.en");
  EXPECT_EQ(models[0].files.size(), 3u);
  EXPECT_EQ(models[1].name, "base");
  std::ofstream(catalogue) << "{not json";
  EXPECT_TRUE(loadCatalogue(catalogue).empty());
}

TEST_F(WhisperCatalogue, AnOfferedModelIsDownloadedWholeIntoTheUsersFolder) {
  write({entry("base", true), entry("tiny.en", false)});
  auto finals = engine();
  EXPECT_EQ(finals->status("en_US"), platform::AssetStatus::supported);
  EXPECT_EQ(finals->status("it_IT"), platform::AssetStatus::supported);
  EXPECT_EQ(finals->status("C"), platform::AssetStatus::unsupported);
  auto answer = finals->installationRequest("en_US");
  auto request = std::get<std::shared_ptr<platform::AssetInstallationRequest>>(answer);
  ASSERT_TRUE(request);
  // The result tests true when it carries an error, so false means success.
  ASSERT_FALSE(request->downloadAndInstall());
  EXPECT_EQ(request->fractionCompleted(), 1.0);
  // English prefers the English model; each file as served.
  for (const auto& [file, body] : files) {
    std::ifstream in(user / "whisper-tiny.en" / file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body) << file;
  }
  EXPECT_FALSE(fs::exists(user / "whisper-base"));
  EXPECT_EQ(finals->status("en_US"), platform::AssetStatus::installed);
  EXPECT_EQ(finals->modelFor("en_US"), "whisper-tiny.en");
  for (const auto& e : fs::directory_iterator(user)) {
    EXPECT_EQ(e.path().filename().string().rfind(".partial", 0), std::string::npos) << "left behind: " << e.path();
  }
}

TEST_F(WhisperCatalogue, ACutDownloadInstallsNothingAndTheRecogniserSaysWhy) {
  auto e = entry("tiny.en", false);
  // Must follow entry(), which serves the full body at this path: the catalogue keeps the full
  // size and digest while the server now cuts the body short.
  server.serve("/tiny.en/model.bin", files["model.bin"], test::HttpServer::Behaviour::truncated);
  write(nlohmann::json::array({e}));
  auto finals = engine();
  auto request = std::get<std::shared_ptr<platform::AssetInstallationRequest>>(finals->installationRequest("en_US"));
  auto failure = request->downloadAndInstall();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(fs::exists(user / "whisper-tiny.en"));
  EXPECT_EQ(finals->status("en_US"), platform::AssetStatus::supported);
  // This has to be the same engine, since the expected text repeats the description of its failed
  // download.
  auto made = finals->makeRecognizer("en_US", {});
  ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
  EXPECT_EQ(std::get<platform::Error>(made).description,
            "The speech model whisper-tiny.en is not installed: " + failure->description);
}

}  // namespace
}  // namespace ostrel::backends::whisper
