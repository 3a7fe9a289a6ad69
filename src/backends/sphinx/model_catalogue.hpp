// The catalogues of downloadable models, JSON files: the system's, installed
// with the program, and the user's own:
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

// The most of a catalogue file that is read: it lists a few models.
inline constexpr std::uintmax_t kMaxCatalogueBytes = 1 << 20;

// The valid entries of the catalogue at `path`. A missing or unreadable file
// offers nothing, and so does anything but a regular file (a FIFO would
// block the read) or a file over kMaxCatalogueBytes; an entry lacking a
// field, or with a size of 0, a digest that is not 64 hex digits, a URL
// that is not http(s) or a locale that names no model, is skipped. The
// model's directory name is made from the locale's letters and digits
// alone, so no entry can name a path outside the models' directory.
std::vector<CatalogueEntry> loadCatalogue(const std::filesystem::path& path);

// The system's catalogue, the package's configuration file
// (/etc/ostrel-ear/models.json).
std::filesystem::path systemCataloguePath();

// The user's own catalogue, read after the system's (an entry of it stands
// in for the system's entry of the same model): models.json in
// $XDG_CONFIG_HOME/ostrel-ear, or in ~/.config/ostrel-ear when that is
// unset or not an absolute path. Empty without a home.
std::filesystem::path userCataloguePath();

}  // namespace ostrel::platform::sphinx
