// The catalogue of downloadable models, a JSON file installed with the
// program:
//   {"models": [{"locale": "fr_FR", "url": "https://...", "size": 123,
//                "sha256": "<64 hex digits>"}]}
// Each entry is a .tar.* or .zip archive holding one model directory's
// content (at its top or under a single top-level directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform::sphinx {

struct CatalogueEntry {
  std::string locale;
  std::string name;  // the model's directory name, from the locale: "fr-fr"
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// The valid entries of the catalogue at `path`. A missing or unreadable file
// offers nothing; an entry lacking a field, or with a size of 0, a digest
// that is not 64 hex digits, or a URL that is not http(s), is skipped.
std::vector<CatalogueEntry> loadCatalogue(const std::filesystem::path& path);

// The catalogue the installed program uses: beside the installed binary's
// shared data, else the source tree's data directory.
std::filesystem::path defaultCataloguePath();

}  // namespace ostrel::platform::sphinx
