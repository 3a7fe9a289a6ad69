/*
 * Installs each catalogue entry in turn under the user's model root. install() works in a scratch
 * directory there: it downloads, unpacks, finds the model with modelRootIn() and lets
 * moveIntoPlace() rename it to its final name. The scratch directory goes away on every return
 * from that point, whether the model was installed or not. Progress is published through an atomic
 * fraction, counted over the sizes of all entries.
 */
#include "backends/sphinx/model_installer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends/sphinx/archive.hpp"
#include "backends/sphinx/model_layout.hpp"

namespace ostrel::platform::sphinx {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNoModelInArchive = 4001;
constexpr std::int64_t kInstallFailed = 4002;
// The leading dot matters beyond this file's own cleanup: modelsIn() skips such names, so a
// half-filled scratch directory is not listed as a model.
constexpr const char* kPartialPrefix = ".partial-";
// A partial directory this old was left by a process that died mid-install.
constexpr auto kStaleAfter = std::chrono::hours(24);

Error installError(const fs::path& where, const std::string& why) {
  return Error{kDomain, kInstallFailed,
               "Could not install the speech model in " + where.string() + ": " + why};
}

// Removes the temporary directory however the installation ends.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

void removeStalePartials(const fs::path& root) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kPartialPrefix, 0) != 0) continue;
    // Errors on a single entry have their own codes, because a set `ec` would end the loop and
    // leave later directories unchecked.
    std::error_code timeError;
    auto written = fs::last_write_time(it->path(), timeError);
    if (!timeError && now - written > kStaleAfter) {
      std::error_code removeError;
      fs::remove_all(it->path(), removeError);
    }
  }
}

// The unpacked model: the archive's top, or its single top-level directory.
std::optional<fs::path> modelRootIn(const fs::path& unpacked, const std::string& name) {
  if (locateModel(unpacked, name)) return unpacked;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // Only directories are counted, so a loose readme beside the single directory does no harm, but
  // two directories make the choice ambiguous and give nothing.
  if (dirs.size() == 1 && locateModel(dirs.front(), name)) return dirs.front();
  return std::nullopt;
}

// Moves the complete model at `from` to `target` in one rename. An
// incomplete directory already there (left by hand) is moved aside into
// `scratch` first; a complete one (another process was quicker) is kept.
Failure moveIntoPlace(const fs::path& from, const fs::path& target, const std::string& name,
                      const fs::path& scratch) {
  std::error_code ec;
  // On POSIX this also succeeds over an empty target directory; one with content makes it fail and
  // leads to the checks below.
  fs::rename(from, target, ec);
  if (!ec) return std::nullopt;
  if (locateModel(target, name)) return std::nullopt;
  if (fs::exists(target)) {
    std::error_code moveError;
    // Whatever is moved into scratch is deleted with it when install() returns.
    fs::rename(target, scratch / "replaced", moveError);
    if (moveError) return installError(target, moveError.message());
    fs::rename(from, target, ec);
    if (!ec) return std::nullopt;
  }
  return installError(target, ec.message());
}

}  // namespace

ModelInstaller::ModelInstaller(std::vector<CatalogueEntry> entries, fs::path userRoot,
                               DownloadLimits limits)
    : entries_(std::move(entries)), userRoot_(std::move(userRoot)), limits_(limits) {
  for (const auto& e : entries_) totalBytes_ += e.size;
}

void ModelInstaller::progress(std::uint64_t bytesDone) {
  // With entries of 300 and 100 bytes, 50 bytes into the second gives 350 / 400 = 0.875. The guard
  // avoids dividing by zero when there are no entries.
  if (totalBytes_ > 0) fraction_.store(double(bytesDone) / double(totalBytes_));
}

Failure ModelInstaller::downloadAndInstall() {
  std::uint64_t done = 0;
  for (const auto& entry : entries_) {
    // The first failure ends the run, but models installed before it stay. A later attempt passes
    // over them quickly, and their sizes still count as done.
    if (auto failure = install(entry, done)) return failure;
    done += entry.size;
    progress(done);
  }
  fraction_.store(1.0);
  return std::nullopt;
}

Failure ModelInstaller::install(const CatalogueEntry& entry, std::uint64_t bytesBefore) {
  const fs::path target = userRoot_ / entry.name;
  if (locateModel(target, entry.name)) return std::nullopt;

  std::error_code ec;
  fs::create_directories(userRoot_, ec);
  if (ec) return installError(userRoot_, ec.message());
  removeStalePartials(userRoot_);
  // The temporary directory sits beside the target, on the same file
  // system, so the final rename is atomic.
  std::string pattern = (userRoot_ / (kPartialPrefix + entry.name + "-XXXXXX")).string();
  // mkdtemp() replaces the X's inside `pattern` itself, so from here on the string names the
  // directory created. The cleanup object must come after this call, once there is something to
  // remove.
  if (!::mkdtemp(pattern.data())) return installError(userRoot_, std::strerror(errno));
  RemoveOnExit cleanup{pattern};
  const fs::path scratch = pattern;

  auto onBytes = [&](std::uint64_t received) { progress(bytesBefore + received); };
  const fs::path file = scratch / "download";
  // The expected size and digest go into the download, and nothing is unpacked unless it reports
  // success.
  if (auto failure = download(entry.url, file, entry.size, entry.sha256, limits_, onBytes, &cancelled_)) {
    return failure;
  }
  const fs::path unpacked = scratch / "unpacked";
  fs::create_directory(unpacked, ec);
  if (ec) return installError(unpacked, ec.message());
  if (auto failure = unpackArchive(file, unpacked)) return failure;
  auto root = modelRootIn(unpacked, entry.name);
  if (!root) {
    return Error{kDomain, kNoModelInArchive,
                 "The archive from " + entry.url + " holds no complete speech model"};
  }
  return moveIntoPlace(*root, target, entry.name, scratch);
}

}  // namespace ostrel::platform::sphinx
