// The Whisper models a catalogue offers for download: the "whisper" list of
// the same JSON files that list the other speech models (the system's and
// the user's own):
//   {"whisper": [{"name": "tiny.en", "multilingual": false,
//                 "files": [{"name": "model.safetensors", "url": "https://...",
//                            "size": 151060136, "sha256": "<64 hex digits>"}, ...]}]}
// A model is installed as the folder whisper-<name> holding those files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::backends::whisper {

struct CatalogueFile {
  std::string name;  // a plain file name: no directory, no leading dot
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct CatalogueModel {
  std::string name;  // "tiny.en": letters, digits, '.', '-'
  bool multilingual = false;
  std::vector<CatalogueFile> files;
};

// The valid models of the catalogue at `path`, in its order. A missing,
// unreadable, oversized (over 1 MiB) or non-regular file offers nothing;
// a model with a bad name, no files, or a file with a bad name, a URL that
// is not http(s), a size of 0 or a digest that is not 64 hex digits is
// skipped whole, so nothing a catalogue says can name a path outside the
// models' folder.
std::vector<CatalogueModel> loadCatalogue(const std::filesystem::path& path);

}  // namespace ostrel::backends::whisper
