// Fixtures of the speech backend's tests: a temporary directory, a fake
// model's files, archives built with libarchive, a tiny HTTP server on
// 127.0.0.1 with scripted misbehaviour, and speech synthesised with flite.
#pragma once

#include "support/http_server.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The files a model directory needs to count as a model (contents are not
// read by the store): <dir>/<name>/mdef..., <name>.lm.bin, cmudict-<name>.dict.
void writeFakeModel(const std::filesystem::path& dir, const std::string& name);

struct ArchiveEntry {
  enum class Kind { file, directory, symlink, hardlink };
  std::string path;
  Kind kind = Kind::file;
  std::string content;  // the file's bytes, or a link's target
};
// A gzip-compressed tar of `entries`, as bytes.
std::string makeTarGz(const std::vector<ArchiveEntry>& entries);
// The entries of a fake model named `name` under the top directory `top`.
std::vector<ArchiveEntry> fakeModelEntries(const std::string& top, const std::string& name);
std::string sha256Hex(const std::string& bytes);

// `text` spoken by flite's `voice`, as 16 kHz mono samples from -1 to 1.
std::vector<float> synthesise(const std::string& text, const std::string& voice);
// A recorded fixture of this folder's fixtures/ (16-bit mono WAV), as
// samples from -1 to 1; empty when it cannot be read.
std::vector<float> recording(const std::string& name);
// Lower-case words without punctuation.
std::vector<std::string> words(const std::string& text);
// The share of the reference's words that the hypothesis also has (each
// hypothesis word counts once).
double wordOverlap(const std::string& reference, const std::string& hypothesis);

}  // namespace ostrel::test
