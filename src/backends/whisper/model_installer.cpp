#include "backends/whisper/model_installer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace ostrel::backends::whisper {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kInstallFailed = 7402;

platform::Error installError(const fs::path& where, const std::string& why) {
  return platform::Error{platform::kDomain, kInstallFailed,
                         "Could not install the speech model in " + where.string() + ": " + why};
}

// Removes the temporary folder however the installation ends.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

bool installedWhole(const fs::path& dir, const CatalogueModel& model) {
  for (const auto& f : model.files) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / f.name, ec) || fs::file_size(dir / f.name, ec) != f.size || ec) return false;
  }
  return !model.files.empty();
}

ModelInstaller::ModelInstaller(CatalogueModel model, fs::path root, Fetch fetch,
                               std::function<void(const platform::Failure&)> done)
    : model_(std::move(model)), root_(std::move(root)), fetch_(std::move(fetch)), done_(std::move(done)) {
  for (const auto& f : model_.files) total_ += f.size;
}

platform::Failure ModelInstaller::downloadAndInstall() {
  platform::Failure failure = install();
  if (!failure) fraction_.store(1.0);
  if (done_) done_(failure);
  return failure;
}

platform::Failure ModelInstaller::install() {
  const fs::path target = root_ / ("whisper-" + model_.name);
  if (installedWhole(target, model_)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return installError(root_, ec.message());
  // Beside the target, on the same file system: the last rename is atomic.
  // The name starts like the other engine's partial downloads, which are
  // cleared the same way when a process died half-way.
  std::string pattern = (root_ / (".partial-whisper-" + model_.name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return installError(root_, std::strerror(errno));
  RemoveOnExit cleanup{pattern};
  const fs::path scratch = pattern;
  const fs::path folder = scratch / "model";
  fs::create_directory(folder, ec);
  if (ec) return installError(folder, ec.message());

  std::uint64_t before = 0;
  for (const auto& f : model_.files) {
    auto onBytes = [&](std::uint64_t received) {
      if (total_ > 0) fraction_.store(double(before + received) / double(total_));
    };
    if (auto failure = fetch_(f.url, folder / f.name, f.size, f.sha256, onBytes, &cancelled_)) return failure;
    before += f.size;
  }
  fs::rename(folder, target, ec);
  if (!ec || installedWhole(target, model_)) return std::nullopt;
  // An incomplete folder of that name (left by hand) goes aside first.
  std::error_code aside;
  fs::rename(target, scratch / "replaced", aside);
  if (aside) return installError(target, aside.message());
  fs::rename(folder, target, ec);
  if (ec) return installError(target, ec.message());
  return std::nullopt;
}

}  // namespace ostrel::backends::whisper
