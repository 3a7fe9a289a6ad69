// An installation request for downloadable models: download, verify, unpack
// beside the target and rename into place. A model directory only ever
// appears whole, so an interrupted or corrupt download leaves nothing that
// counts as installed.
//
// downloadAndInstall() blocks its caller (a pool thread of the session
// start); fractionCompleted() may be read from any thread meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

#include "platform/speech.hpp"
#include "backends/sphinx/downloader.hpp"
#include "backends/sphinx/model_catalogue.hpp"

namespace ostrel::platform::sphinx {

class ModelInstaller final : public AssetInstallationRequest {
 public:
  ModelInstaller(std::vector<CatalogueEntry> entries, std::filesystem::path userRoot,
                 DownloadLimits limits);

  // Bytes received over the bytes of all archives; 1 once installed.
  double fractionCompleted() override { return fraction_.load(); }
  Failure downloadAndInstall() override;
  void cancel() override { cancelled_.store(true); }

 private:
  Failure install(const CatalogueEntry& entry, std::uint64_t bytesBefore);
  void progress(std::uint64_t bytesDone);

  std::vector<CatalogueEntry> entries_;
  std::filesystem::path userRoot_;
  DownloadLimits limits_;
  std::uint64_t totalBytes_ = 0;
  std::atomic<double> fraction_{0.0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace ostrel::platform::sphinx
