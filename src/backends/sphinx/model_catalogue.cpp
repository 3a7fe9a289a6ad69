/*
 * Reads a JSON catalogue into memory, bounded in size, and turns its "models" array into checked
 * entries. loadCatalogue() passes each element to entryFrom(), which drops a bad one without
 * affecting its neighbours, so a broken file yields an empty list rather than an error. The two
 * path functions only say where to look, and an empty path from userCataloguePath() is accepted by
 * loadCatalogue().
 */
#include "backends/sphinx/model_catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backends/sphinx/locale_map.hpp"

namespace ostrel::platform::sphinx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalogueFile = "models.json";

std::optional<CatalogueEntry> entryFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  // A missing or non-string field becomes an empty string, which the URL and digest checks below
  // then reject.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  CatalogueEntry e;
  e.locale = text("locale");
  e.url = text("url");
  e.sha256 = text("sha256");
  auto size = j.find("size");
  // Negative, fractional and quoted sizes fail here: 123 passes, while -1, 1.5 and "123" do not.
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
  if (path.empty()) return {};
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer. The type and size
  // are then checked on the descriptor, so they belong to the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::uintmax_t(info.st_size) <= kMaxCatalogueBytes) {
    text.resize(std::size_t(info.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    // Cuts the unread tail if the file shrank or a read failed; the parser then sees only bytes
    // that were really read.
    text.resize(done);
  }
  ::close(fd);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<CatalogueEntry> out;
  if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) return out;
  for (const auto& j : doc["models"]) {
    if (auto e = entryFrom(j)) out.push_back(std::move(*e));
  }
  return out;
}

fs::path systemCataloguePath() { return OSTREL_SYSTEM_CATALOGUE; }

fs::path userCataloguePath() {
  // The XDG rules ignore a relative path.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return fs::path(xdg) / "ostrel-ear" / kCatalogueFile;
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return fs::path(home) / ".config" / "ostrel-ear" / kCatalogueFile;
}

}  // namespace ostrel::platform::sphinx
