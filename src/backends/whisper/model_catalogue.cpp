/*
 * Reads a JSON catalogue into a list of models, treating its content as input that may be wrong.
 * loadCatalogue checks the file and its outer structure and answers any failure there with an
 * empty list. model() then checks one entry at a time and gives nothing if any part of it fails,
 * so one bad entry does not cost the others.
 */
#include "backends/whisper/model_catalogue.hpp"

#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ostrel::backends::whisper {

namespace {

// Checked against the file size before parsing, which bounds what is read into memory.
constexpr std::uintmax_t kMaxCatalogueBytes = 1 << 20;

// Letters, digits, '.' and '-' pass in either mode; `dots` additionally admits '_'. Path
// separators fail the character test, and ".." is refused anywhere, as in "a..b". The unsigned
// char matters: std::isalnum is undefined for negative values.
bool plainName(const std::string& s, bool dots) {
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.front() == '-') return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || (dots && c == '_'))) return false;
  }
  return s.find("..") == std::string::npos;
}

bool hexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Searching backwards from position 0 can match only there, which makes this a prefix test.
bool webUrl(const std::string& s) { return s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0; }

std::optional<CatalogueModel> model(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  CatalogueModel m;
  const auto name = entry.find("name");
  const auto files = entry.find("files");
  if (name == entry.end() || !name->is_string() || files == entry.end() || !files->is_array() || files->empty())
    return std::nullopt;
  m.name = name->get<std::string>();
  if (!plainName(m.name, false)) return std::nullopt;
  if (auto multi = entry.find("multilingual"); multi != entry.end()) {
    // The field may be left out and then means false, but a value of another type rejects the
    // model.
    if (!multi->is_boolean()) return std::nullopt;
    m.multilingual = multi->get<bool>();
  }
  std::set<std::string> seen;
  for (const auto& f : *files) {
    if (!f.is_object()) return std::nullopt;
    const auto n = f.find("name"), u = f.find("url"), z = f.find("size"), h = f.find("sha256");
    // The end() tests must precede the type tests, which dereference the iterators. A size of -1
    // or 1.5 is not an unsigned number and fails.
    if (n == f.end() || u == f.end() || z == f.end() || h == f.end() || !n->is_string() || !u->is_string() ||
        !z->is_number_unsigned() || !h->is_string())
      return std::nullopt;
    CatalogueFile file{n->get<std::string>(), u->get<std::string>(), z->get<std::uint64_t>(), h->get<std::string>()};
    // The insert reports false for a name already seen, so two files of one model cannot share a
    // name.
    if (!plainName(file.name, true) || !webUrl(file.url) || file.size == 0 || !hexDigest(file.sha256) ||
        !seen.insert(file.name).second)
      return std::nullopt;
    m.files.push_back(std::move(file));
  }
  return m;
}

}  // namespace

std::vector<CatalogueModel> loadCatalogue(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return {};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxCatalogueBytes) return {};
  std::ifstream in(path, std::ios::binary);
  // With exceptions turned off, malformed or empty input comes back as a discarded value.
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  const auto list = json.find("whisper");
  if (list == json.end() || !list->is_array()) return {};
  std::vector<CatalogueModel> out;
  for (const auto& entry : *list) {
    if (auto m = model(entry)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace ostrel::backends::whisper
