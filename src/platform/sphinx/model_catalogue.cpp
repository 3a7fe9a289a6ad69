/*
 * Reads the model catalogue into checked entries and finds the file to read. Bad input never
 * raises an error here: an entry that fails a check is dropped on its own, and a file that cannot
 * be opened or parsed gives an empty list.
 */
#include "platform/sphinx/model_catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/sphinx/locale_map.hpp"

namespace ostrel::platform::sphinx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogueFile = "models.json";

std::optional<CatalogueEntry> entryFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  CatalogueEntry e;
  e.locale = text("locale");
  e.url = text("url");
  e.sha256 = text("sha256");
  auto size = j.find("size");
  // A negative, fractional or quoted size is not an unsigned number in the parsed JSON, so it
  // rejects the entry.
  if (size == j.end() || !size->is_number_unsigned()) return std::nullopt;
  e.size = size->get<std::uint64_t>();
  auto name = modelNameFor(e.locale);
  if (!name || e.size == 0) return std::nullopt;
  e.name = *name;
  if (e.url.rfind("https://", 0) != 0 && e.url.rfind("http://", 0) != 0) return std::nullopt;
  std::transform(e.sha256.begin(), e.sha256.end(), e.sha256.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (e.sha256.size() != 64 || !std::all_of(e.sha256.begin(), e.sha256.end(), [](unsigned char c) {
        return std::isxdigit(c) != 0;
      })) {
    return std::nullopt;
  }
  return e;
}

}  // namespace

std::vector<CatalogueEntry> loadCatalogue(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  // With exceptions off, malformed text yields a discarded value, which is_object() below turns
  // away.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<CatalogueEntry> out;
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) return out;
  for (const auto& j : doc["models"]) {
    if (auto e = entryFrom(j)) out.push_back(std::move(*e));
  }
  return out;
}

fs::path defaultCataloguePath() {
  std::error_code ec;
  // Beside the installed binary first (<prefix>/bin/../share/ostrel-ear), so
  // a package installed under another prefix than the build's finds its own
  // catalogue; then the build's install prefix. No catalogue there reads as
  // an empty one.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For /usr/bin/x this gives /usr/share/ostrel-ear/models.json.
    fs::path beside = exe.parent_path().parent_path() / "share" / "ostrel-ear" / kCatalogueFile;
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  return fs::path(OSTREL_DATA_DIR) / kCatalogueFile;
}

}  // namespace ostrel::platform::sphinx
