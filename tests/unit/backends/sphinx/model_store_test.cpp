// The model store: which locales are installed, supported or unsupported,
// and installing a downloadable model from a local HTTP server, including
// the ways a download goes wrong.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/sphinx/downloader.hpp"
#include "backends/sphinx/model_store.hpp"
#include "backends/sphinx/sphinx_engine.hpp"
#include "speech_fixtures.hpp"

namespace ostrel::platform::sphinx {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::HttpServer;

// Each test gets its own directory tree and HTTP server. The system root holds one complete model,
// en-us, and a de-de directory without model files, which must not count as installed.
class ModelStoreTest : public ::testing::Test {
 protected:
  ModelStoreTest() {
    test::writeFakeModel(system() / "en-us", "en-us");
    fs::create_directories(system() / "de-de");  // an incomplete model: only a directory
  }

  fs::path system() const { return dir_.path() / "system"; }
  fs::path user() const { return dir_.path() / "user" / "models"; }
  fs::path catalogue() const { return dir_.path() / "models.json"; }

  // Replaces the catalogue with a single entry. Size and checksum are computed from the body given
  // here, which need not be what the server sends; passing sha makes the entry disagree with the
  // body on purpose.
  void writeCatalogue(const std::string& locale, const std::string& url, const std::string& body,
                      const std::string& sha = {}) {
    // The JSON library reads a braced list of pairs that start with a string as an object, and
    // other lists as arrays. The extra braces around the entry therefore make "models" an array of
    // one object.
    std::ofstream(catalogue()) << nlohmann::json{
        {"models",
         {{{"locale", locale}, {"url", url}, {"size", body.size()},
           {"sha256", sha.empty() ? test::sha256Hex(body) : sha}}}}};
  }

  // Builds a new store over the same directories on each call. It sets no user catalogue, so it
  // knows only the system's entries.
  ModelStore store() const {
    ModelStoreConfig c;
    c.systemRoots = {system()};
    c.userRoot = user();
    c.catalogue = catalogue();
    c.limits.connectTimeout = std::chrono::seconds(5);
    // Short, so that the stalled server case fails after about a second of silence.
    c.limits.stallTime = std::chrono::seconds(1);
    return ModelStore(c);
  }

  // The store is asked about modules, not locale names, so a transcriber for the locale carries
  // the question.
  static Modules probe(const std::string& locale) {
    return {std::make_shared<SphinxTranscriber>(locale, TranscriberOptions{})};
  }

  // Whatever failed, no model and no partial download are left behind.
  void expectNothingInstalled(const std::string& name) {
    EXPECT_FALSE(fs::exists(user() / name));
    // The error code makes a user root that was never created read as empty instead of throwing.
    // Otherwise any entry in it is a failure, whatever its name.
    std::error_code ec;
    for (fs::directory_iterator it(user(), ec), end; !ec && it != end; it.increment(ec)) {
      ADD_FAILURE() << "left behind: " << it->path();
    }
    // Searches the whole temporary tree, not just the user root, because an archive entry that
    // climbs out would land outside the model's directory.
    for (fs::recursive_directory_iterator it(dir_.path()), end; it != end; ++it) {
      EXPECT_EQ(it->path().filename().string().find("evil"), std::string::npos) << it->path();
    }
  }

  test::TempDir dir_;
  HttpServer server_;
};

TEST_F(ModelStoreTest, TellsInstalledSupportedAndUnsupportedLocalesApart) {
  // Nothing is served at this URL: a catalogue entry alone is enough for a locale to be supported.
  writeCatalogue("fr_FR", server_.url("/fr.tar.gz"), "x");
  test::writeFakeModel(user() / "it-it", "it-it");
  auto s = store();
  struct Case {
    const char* locale;
    AssetStatus status;
  } cases[] = {
      {"en_US", AssetStatus::installed},   {"en-GB.UTF-8", AssetStatus::installed},
      {"it", AssetStatus::installed},      {"fr_FR", AssetStatus::supported},
      {"fr", AssetStatus::supported},      {"de_DE", AssetStatus::unsupported},
      {"ja_JP", AssetStatus::unsupported}, {"C", AssetStatus::unsupported},
  };
  // en-GB counts as installed through the en-us model. de_DE is unsupported because its directory
  // is incomplete and the catalogue has no German entry to offer instead.
  for (const auto& c : cases) EXPECT_EQ(s.status(probe(c.locale)), c.status) << c.locale;

  EXPECT_EQ(s.installedModel("en_US")->acoustic, system() / "en-us" / "en-us");
  EXPECT_EQ(s.installedModel("it_IT")->languageModel, user() / "it-it" / "it-it.lm.bin");
  EXPECT_FALSE(s.installedModel("fr_FR"));

  auto none = s.installationRequest(probe("en_US"));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AssetInstallationRequest>>(none));
  // A null request means that there is nothing to install, which differs from the Error an
  // unsupported locale gets. Callers have to check for null before using the request.
  EXPECT_EQ(std::get<0>(none), nullptr);
  EXPECT_TRUE(std::holds_alternative<Error>(s.installationRequest(probe("ja_JP"))));
}

// A user adds a language without root: their catalogue is read after the
// system's, adds locales and stands in for the system's entry of a model.
TEST_F(ModelStoreTest, TheUsersCatalogueAddsLanguagesAndStandsInForTheSystems) {
  const std::string archive = test::makeTarGz(test::fakeModelEntries("fr-fr-5.2", "fr-fr"));
  server_.serve("/fr.tar.gz", archive);
  // The system's entry for French points nowhere.
  writeCatalogue("fr_FR", server_.url("/gone.tar.gz"), archive);
  const fs::path mine = dir_.path() / "config" / "ostrel-ear" / "models.json";
  fs::create_directories(mine.parent_path());
  const std::string sha = test::sha256Hex(archive);
  std::ofstream(mine) << nlohmann::json{
      {"models",
       {{{"locale", "fr_FR"}, {"url", server_.url("/fr.tar.gz")}, {"size", archive.size()}, {"sha256", sha}},
        {{"locale", "es_ES"}, {"url", server_.url("/es.tar.gz")}, {"size", 10}, {"sha256", sha}}}}};

  ModelStoreConfig c;
  c.systemRoots = {system()};
  c.userRoot = user();
  c.catalogue = catalogue();
  c.userCatalogue = mine;
  ModelStore s(c);
  EXPECT_EQ(s.status(probe("es_ES")), AssetStatus::supported);
  EXPECT_EQ(store().status(probe("es_ES")), AssetStatus::unsupported);  // the system's alone
  auto request = std::get<std::shared_ptr<AssetInstallationRequest>>(s.installationRequest(probe("fr_FR")));
  ASSERT_NE(request, nullptr);
  // Both entries carry the same size and checksum and differ only in their URL. Success therefore
  // shows that the user's entry was used, as the system's leads to a path that is not served.
  EXPECT_EQ(request->downloadAndInstall(), std::nullopt);
  EXPECT_EQ(s.status(probe("fr_FR")), AssetStatus::installed);
}

TEST_F(ModelStoreTest, DownloadsVerifiesAndInstallsAModel) {
  const std::string archive = test::makeTarGz(test::fakeModelEntries("fr-fr-5.2", "fr-fr"));
  server_.serve("/fr.tar.gz", archive);
  writeCatalogue("fr_FR", server_.url("/fr.tar.gz"), archive);
  auto s = store();
  ASSERT_EQ(s.status(probe("fr_FR")), AssetStatus::supported);
  auto made = s.installationRequest(probe("fr_FR"));
  auto request = std::get<std::shared_ptr<AssetInstallationRequest>>(made);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->fractionCompleted(), 0.0);

  EXPECT_EQ(request->downloadAndInstall(), std::nullopt);
  EXPECT_EQ(request->fractionCompleted(), 1.0);
  EXPECT_EQ(s.status(probe("fr_FR")), AssetStatus::installed);
  // The model is found under the catalogue's name for it, fr-fr, although the archive was made
  // with "fr-fr-5.2".
  EXPECT_EQ(s.installedModel("fr")->acoustic, user() / "fr-fr" / "fr-fr");
  EXPECT_EQ(fs::file_size(user() / "fr-fr" / "fr-fr.lm.bin"), 200000u);
  // Lists everything in the user root: only the finished model may be there, with no download or
  // unpacking directory beside it.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(user())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"fr-fr"});
  // Nothing more to install now.
  EXPECT_EQ(std::get<0>(s.installationRequest(probe("fr_FR"))), nullptr);
}

TEST_F(ModelStoreTest, ReportsProgressAsTheBytesArrive) {
  // One mebibyte, large enough to arrive in several pieces and so give several progress calls.
  const std::string body(1 << 20, 'b');
  server_.serve("/big", body);
  test::TempDir out;
  std::vector<std::uint64_t> seen;
  auto failure = download(server_.url("/big"), out.path() / "f", body.size(), test::sha256Hex(body),
                          DownloadLimits{}, [&](std::uint64_t n) { seen.push_back(n); });
  EXPECT_EQ(failure, std::nullopt);
  // Also guards front() and back() below, which need a vector that is not empty.
  ASSERT_GT(seen.size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.front(), body.size());
  EXPECT_EQ(seen.back(), body.size());
}

// A stalled server would hold the transfer for its whole stall time; a
// cancel ends it within about a second (libcurl's progress check).
TEST_F(ModelStoreTest, ACancelledTransferEndsWithoutWaitingForTheServer) {
  const std::string body(200000, 'c');
  server_.serve("/slow", body, HttpServer::Behaviour::stalled);
  test::TempDir out;
  DownloadLimits patient;
  // Far longer than the test should run, so the stall limit cannot be what ends the transfer.
  patient.stallTime = std::chrono::seconds(600);
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable arrived;
  bool someArrived = false;
  Failure failure;
  // download() blocks until the transfer ends, so it gets a thread of its own. The failure it
  // writes is read only after join(), which makes a lock for it unnecessary.
  std::thread transfer([&] {
    failure = download(server_.url("/slow"), out.path() / "f", body.size(), test::sha256Hex(body),
                       patient,
                       [&](std::uint64_t) {
                         std::lock_guard lock(mutex);
                         someArrived = true;
                         arrived.notify_all();
                       },
                       &cancelled);
  });
  {
    // Waits for the first bytes so that the cancel hits a transfer already under way. The flag
    // catches a notification sent before the wait began. The block releases the mutex before
    // join(), as the progress callback needs it to finish.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return someArrived; }));
  }
  cancelled = true;
  transfer.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, kDownloadCancelled);
  EXPECT_EQ(failure->description, "The download was cancelled");
}

TEST_F(ModelStoreTest, ACancelledInstallationInstallsNothing) {
  const std::string archive = test::makeTarGz(test::fakeModelEntries("", "fr-fr"));
  server_.serve("/fr.tar.gz", archive);
  writeCatalogue("fr_FR", server_.url("/fr.tar.gz"), archive);
  auto s = store();
  auto request = std::get<std::shared_ptr<AssetInstallationRequest>>(s.installationRequest(probe("fr_FR")));
  ASSERT_NE(request, nullptr);
  // Cancelled before it starts: the request remembers this, and the later downloadAndInstall()
  // reports the cancellation instead of clearing it.
  request->cancel();
  Failure failure = request->downloadAndInstall();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code, kDownloadCancelled);
  EXPECT_EQ(s.status(probe("fr_FR")), AssetStatus::supported);
  expectNothingInstalled("fr-fr");
}

TEST_F(ModelStoreTest, AFailedInstallationLeavesNoModel) {
  using K = ArchiveEntry::Kind;
  // Puts the extra entry after the first two of an otherwise complete model, so the archive can
  // fail only because of that entry, and does so with good entries ahead of it.
  auto withExtra = [](ArchiveEntry extra) {
    auto entries = test::fakeModelEntries("", "fr-fr");
    entries.insert(entries.begin() + 2, std::move(extra));
    return test::makeTarGz(entries);
  };
  const std::string good = test::makeTarGz(test::fakeModelEntries("", "fr-fr"));
  struct Case {
    const char* name;
    std::string body;
    HttpServer::Behaviour behaviour;
    // When false, the path is never registered and the server answers 404.
    bool served;
    std::string sha;  // empty: the body's own
    const char* why;  // in the error's description
  } cases[] = {
      {"wrong checksum", good, HttpServer::Behaviour::whole, true, std::string(64, '0'), "checksum"},
      {"truncated body", good, HttpServer::Behaviour::truncated, true, "", "failed"},
      {"not found", good, HttpServer::Behaviour::whole, false, "", "HTTP 404"},
      {"stalled server", good, HttpServer::Behaviour::stalled, true, "", "failed"},
      {"not an archive", std::string(5000, 'z'), HttpServer::Behaviour::whole, true, "",
       "could not be unpacked"},
      {"no model inside", test::makeTarGz({{"readme", K::file, "hi"}}),
       HttpServer::Behaviour::whole, true, "", "no complete speech model"},
      {"path climbing out", withExtra({"fr-fr/../../evil", K::file, "x"}),
       HttpServer::Behaviour::whole, true, "", "leaves its directory"},
      {"absolute path", withExtra({"/tmp/evil-ostrel", K::file, "x"}),
       HttpServer::Behaviour::whole, true, "", "leaves its directory"},
      {"symlink out", withExtra({"fr-fr/evil", K::symlink, "../../../evil"}),
       HttpServer::Behaviour::whole, true, "", "points outside"},
      {"hard link out", withExtra({"fr-fr/evil", K::hardlink, "../evil"}),
       HttpServer::Behaviour::whole, true, "", "points outside"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path for each case, "/model-0.tar.gz" and so on, keeps one case's body and behaviour
    // from reaching the next.
    const std::string path = "/model-" + std::to_string(n++) + ".tar.gz";
    if (c.served) server_.serve(path, c.body, c.behaviour);
    // With no sha given, the checksum is that of the body itself. The bad archives thus pass
    // verification and fail only when they are unpacked or searched for a model.
    writeCatalogue("fr_FR", server_.url(path), c.body, c.sha);
    auto s = store();
    auto request = std::get<std::shared_ptr<AssetInstallationRequest>>(
        s.installationRequest(probe("fr_FR")));
    ASSERT_NE(request, nullptr);
    Failure failure = request->downloadAndInstall();
    ASSERT_TRUE(failure.has_value());
    // Matching the reason ties each case to the stage meant to stop it; a failure for some other
    // cause does not pass.
    EXPECT_NE(failure->description.find(c.why), std::string::npos) << failure->description;
    EXPECT_EQ(s.status(probe("fr_FR")), AssetStatus::supported);
    expectNothingInstalled("fr-fr");
  }
  // This path lies outside the temporary tree, where the search in expectNothingInstalled() does
  // not look.
  EXPECT_FALSE(fs::exists("/tmp/evil-ostrel"));
}

TEST_F(ModelStoreTest, AnIncompleteDirectoryInTheWayIsReplaced) {
  // A directory under the model's name but without its files counts as not installed, so the
  // locale stays supported and can still be requested.
  fs::create_directories(user() / "fr-fr" / "leftover");
  const std::string archive = test::makeTarGz(test::fakeModelEntries("", "fr-fr"));
  server_.serve("/fr.tar.gz", archive);
  writeCatalogue("fr_FR", server_.url("/fr.tar.gz"), archive);
  auto s = store();
  ASSERT_EQ(s.status(probe("fr_FR")), AssetStatus::supported);
  auto request = std::get<0>(s.installationRequest(probe("fr_FR")));
  EXPECT_EQ(request->downloadAndInstall(), std::nullopt);
  EXPECT_EQ(s.status(probe("fr_FR")), AssetStatus::installed);
  // The old content is gone, so the new model took the directory's place and was not unpacked into
  // it.
  EXPECT_FALSE(fs::exists(user() / "fr-fr" / "leftover"));
}

}  // namespace
}  // namespace ostrel::platform::sphinx
