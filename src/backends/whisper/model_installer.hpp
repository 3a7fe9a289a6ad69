// Installs one catalogued Whisper model: every file downloaded and checked
// into a folder beside the target, then renamed into place, so a model
// folder only ever appears whole and an interrupted or corrupt download
// leaves nothing that counts as installed.
//
// downloadAndInstall() blocks its caller (a pool thread of the session
// start); fractionCompleted() and cancel() may come from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>

#include "platform/speech.hpp"
#include "backends/whisper/model_catalogue.hpp"

namespace ostrel::backends::whisper {

// Writes exactly `size` bytes of `url` to `file` and checks their SHA-256;
// `onBytes` gets the running count; gives up soon once `cancelled` is true.
using Fetch = std::function<platform::Failure(const std::string& url, const std::filesystem::path& file,
                                              std::uint64_t size, const std::string& sha256,
                                              const std::function<void(std::uint64_t)>& onBytes,
                                              const std::atomic<bool>* cancelled)>;

// Whether `dir` holds every file of `model` at its catalogued size.
bool installedWhole(const std::filesystem::path& dir, const CatalogueModel& model);

class ModelInstaller final : public platform::AssetInstallationRequest {
 public:
  // Installs into root/whisper-<name>; `done` hears how it ended.
  ModelInstaller(CatalogueModel model, std::filesystem::path root, Fetch fetch,
                 std::function<void(const platform::Failure&)> done);

  double fractionCompleted() override { return fraction_.load(); }
  platform::Failure downloadAndInstall() override;
  void cancel() override { cancelled_.store(true); }

 private:
  platform::Failure install();

  CatalogueModel model_;
  std::filesystem::path root_;
  Fetch fetch_;
  std::function<void(const platform::Failure&)> done_;
  std::uint64_t total_ = 0;
  std::atomic<double> fraction_{0.0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace ostrel::backends::whisper
