/*
 * Decides whether a directory holds a complete speech model and which files make it up.
 * locateModel() looks for each of the three parts by its expected name first and then falls back
 * to a scan of the directory's direct children. modelsIn() applies the same test to every visible
 * subdirectory of a root, so listing and locating agree on what counts as a model.
 */
#include "backends/sphinx/model_layout.hpp"

#include <algorithm>

namespace ostrel::platform::sphinx {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool isAcoustic(const fs::path& dir) { return isFile(dir / "mdef"); }

// Directory entries in name order, so a choice among several is stable.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  // An unreadable or missing directory gives no error, only a short or empty list.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> firstFile(const std::vector<fs::path>& candidates,
                                  const std::vector<fs::path>& all,
                                  bool (*accept)(const std::string& filename)) {
  // Exact names beat the scan: for "fr-fr", fr-fr.dict is chosen even when a.dict sorts before it.
  for (const auto& c : candidates) {
    if (isFile(c)) return c;
  }
  for (const auto& p : all) {
    if (isFile(p) && accept(p.filename().string())) return p;
  }
  return std::nullopt;
}

bool isLanguageModel(const std::string& f) {
  // Without this, a file such as en-us-phone.lm.bin would pass the suffix test below and could be
  // taken for the word model.
  if (f.find("-phone") != std::string::npos) return false;
  return endsWith(f, ".lm.bin") || endsWith(f, ".lm") || endsWith(f, ".lm.DMP") ||
         endsWith(f, ".lm.dmp");
}

bool isDictionary(const std::string& f) { return endsWith(f, ".dict") || endsWith(f, ".dic"); }

}  // namespace

std::optional<ModelFiles> locateModel(const fs::path& dir, const std::string& name) {
  const auto all = entries(dir);
  std::optional<fs::path> acoustic;
  // Tried from the most specific place to the least: for "en-us", en-us/mdef inside `dir`, then
  // mdef in `dir` itself, then the first subdirectory by name that has one.
  if (isAcoustic(dir / name)) {
    acoustic = dir / name;
  } else if (isAcoustic(dir)) {
    acoustic = dir;
  } else {
    for (const auto& p : all) {
      std::error_code ec;
      if (fs::is_directory(p, ec) && isAcoustic(p)) {
        acoustic = p;
        break;
      }
    }
  }
  auto lm = firstFile({dir / (name + ".lm.bin")}, all, isLanguageModel);
  auto dict = firstFile({dir / ("cmudict-" + name + ".dict"), dir / (name + ".dict")}, all,
                        isDictionary);
  if (!acoustic || !lm || !dict) return std::nullopt;
  return ModelFiles{*acoustic, *lm, *dict};
}

std::vector<std::string> modelsIn(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : entries(root)) {
    std::string name = p.filename().string();
    std::error_code ec;
    if (name.empty() || name[0] == '.' || !fs::is_directory(p, ec)) continue;
    if (locateModel(p, name)) out.push_back(name);
  }
  return out;
}

}  // namespace ostrel::platform::sphinx
