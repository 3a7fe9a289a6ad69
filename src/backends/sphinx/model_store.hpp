// The asset inventory of the speech engine: which locales have a model on
// this machine, which can be downloaded, and the installation of those.
//
// Installed models live in the system model directories (the Debian
// packages' /usr/share/pocketsphinx/model/<name>) and in the user's data
// directory ($XDG_DATA_HOME/ostrel-ear/models/<name>, which downloads go
// to). Downloadable ones are listed in the catalogue files, the system's and
// then the user's. Every query looks
// afresh; nothing is cached between calls. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.hpp"
#include "backends/sphinx/downloader.hpp"
#include "backends/sphinx/model_catalogue.hpp"
#include "backends/sphinx/model_layout.hpp"

namespace ostrel::platform::sphinx {

struct ModelStoreConfig {
  std::vector<std::filesystem::path> systemRoots;
  std::filesystem::path userRoot;  // where downloads are installed
  std::filesystem::path catalogue;
  // Read after `catalogue`; none when empty.
  std::filesystem::path userCatalogue;
  DownloadLimits limits;

  // The product's places: the system model directory, the user's data
  // directory after the XDG rules, the system's catalogue and the user's.
  static ModelStoreConfig defaults();
};

class ModelStore final : public AssetInventory {
 public:
  explicit ModelStore(ModelStoreConfig config);

  AssetStatus status(const Modules& modules) override;
  std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const Modules& modules) override;

  // The installed model that serves `locale`, if there is one.
  std::optional<ModelFiles> installedModel(const std::string& locale) const;

 private:
  struct Choice {
    std::string name;
    std::optional<ModelFiles> installed;
    std::optional<CatalogueEntry> downloadable;
  };
  // Nothing when no model, installed or downloadable, speaks the locale.
  std::optional<Choice> choose(const std::string& locale,
                               const std::vector<CatalogueEntry>& catalogue) const;
  std::vector<std::filesystem::path> roots() const;
  // The system's entries, then the user's.
  std::vector<CatalogueEntry> catalogue() const;

  ModelStoreConfig config_;
};

}  // namespace ostrel::platform::sphinx
