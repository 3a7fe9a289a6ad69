/*
 * Builds the inputs of the speech tests on disk or in memory and turns audio files and transcripts
 * into values a test can compare. Model trees and archives are written from small made-up
 * contents; makeTarGz and synthesise work inside a TempDir that is gone when they return, so they
 * hand back bytes or samples, not paths. Synthesised and recorded speech both end in readWav16,
 * and wordOverlap scores a transcript on the output of words.
 */
#include "speech_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

#include "backends/sphinx/sha256.hpp"

namespace fs = std::filesystem;

namespace ostrel::test {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and path_ is taken from it
  // only after the call.
  std::string pattern = (fs::temp_directory_path() / "ostrel-speech-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFakeModel(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir / name);
  for (const char* f : {"mdef", "means", "variances", "transition_matrices", "sendump"}) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next one is opened.
    std::ofstream(dir / name / f) << "x";
  }
  std::ofstream(dir / (name + ".lm.bin")) << "x";
  std::ofstream(dir / ("cmudict-" + name + ".dict")) << "x";
}

std::vector<ArchiveEntry> fakeModelEntries(const std::string& top, const std::string& name) {
  const std::string p = top.empty() ? "" : top + "/";
  using K = ArchiveEntry::Kind;
  std::vector<ArchiveEntry> out;
  // With an empty top the entries sit at the archive's root and no entry is made for the top
  // itself.
  if (!top.empty()) out.push_back({top, K::directory, ""});
  out.push_back({p + name, K::directory, ""});
  for (const char* f : {"mdef", "means", "variances", "transition_matrices", "sendump"}) {
    out.push_back({p + name + "/" + f, K::file, std::string(3000, f[0])});
  }
  out.push_back({p + name + ".lm.bin", K::file, std::string(200000, 'l')});
  out.push_back({p + "cmudict-" + name + ".dict", K::file, "hello HH AH L OW\n"});
  return out;
}

std::string makeTarGz(const std::vector<ArchiveEntry>& entries) {
  TempDir dir;
  const fs::path file = dir.path() / "a.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    using K = ArchiveEntry::Kind;
    switch (e.kind) {
      case K::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // A tar header carries the size and is written before the data, so the size must be set
        // here.
        archive_entry_set_size(entry, la_int64_t(e.content.size()));
        break;
      case K::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case K::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case K::hardlink:
        // A hard link is a regular entry with a target and no data: only Kind::file writes its
        // content as bytes.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.kind == K::directory ? 0755 : 0644);
    archive_write_header(a, entry);
    if (e.kind == K::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out the end of the archive and of the gzip stream; the file is read back only
  // after that.
  archive_write_close(a);
  archive_write_free(a);
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256Hex(const std::string& bytes) {
  platform::sphinx::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hexDigest();
}


namespace {

// An unreadable file gives empty bytes, so the loop never starts and the result is empty.
std::vector<float> readWav16(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  // Walk the RIFF chunks to "data"; the tool wrote 16-bit mono.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // The chunk's size is capped by the bytes present and halved to whole samples: 101 bytes
      // give 50 samples.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
        out[i] = float(s) / 32768.0f;
      }
      break;
    }
    // RIFF chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return out;
}

}  // namespace

std::vector<float> synthesise(const std::string& text, const std::string& voice) {
  TempDir dir;
  const fs::path raw = dir.path() / "flite.wav";
  const fs::path wav = dir.path() / "16k.wav";
  // The text goes through a file, so its apostrophes do not meet the quotes of the shell command.
  std::ofstream(dir.path() / "text.txt") << text;
  const std::string cmd = "flite -voice " + voice + " -f '" + (dir.path() / "text.txt").string() +
                          "' -o '" + raw.string() + "' && sox -q '" + raw.string() +
                          "' -r 16000 -c 1 -b 16 '" + wav.string() + "'";
  // The && makes the status non-zero when either tool fails, so a missing file is not mistaken for
  // silence.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("flite or sox failed: " + cmd);
  return readWav16(wav);
}

std::vector<float> recording(const std::string& name) {
  return readWav16(fs::path(OSTREL_TEST_SOURCE_DIR) / "backends" / "sphinx" / "fixtures" / name);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  // The added space ends the last word, which is otherwise pushed only when a separator follows.
  for (char c : text + " ") {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      w.push_back(char(std::tolower(u)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

double wordOverlap(const std::string& reference, const std::string& hypothesis) {
  auto ref = words(reference);
  auto hyp = words(hypothesis);
  // Without this an empty reference would divide zero by zero.
  if (ref.empty()) return 0;
  std::size_t found = 0;
  for (const auto& w : ref) {
    auto it = std::find(hyp.begin(), hyp.end(), w);
    if (it != hyp.end()) {
      ++found;
      // A matched word is used up: "the the" against "the" finds one of two, 0.5.
      hyp.erase(it);
    }
  }
  return double(found) / double(ref.size());
}

}  // namespace ostrel::test
