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
  std::string pattern = (fs::temp_directory_path() / "ostrel-speech-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFakeModel(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir / name);
  for (const char* f : {"mdef", "means", "variances", "transition_matrices", "sendump"}) {
    std::ofstream(dir / name / f) << "x";
  }
  std::ofstream(dir / (name + ".lm.bin")) << "x";
  std::ofstream(dir / ("cmudict-" + name + ".dict")) << "x";
}

std::vector<ArchiveEntry> fakeModelEntries(const std::string& top, const std::string& name) {
  const std::string p = top.empty() ? "" : top + "/";
  using K = ArchiveEntry::Kind;
  std::vector<ArchiveEntry> out;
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
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.kind == K::directory ? 0755 : 0644);
    archive_write_header(a, entry);
    if (e.kind == K::file) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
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

HttpServer::HttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void HttpServer::serve(const std::string& path, std::string body, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(body), behaviour};
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

namespace {

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= std::size_t(n);
  }
}

}  // namespace

void HttpServer::answer(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, std::size_t(n));
  }
  std::istringstream line(request);
  std::string method, path;
  line >> method >> path;
  std::pair<std::string, Behaviour> route;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      const std::string notFound =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      sendAll(fd, notFound.data(), notFound.size());
      return;
    }
    route = it->second;
  }
  const std::string& body = route.first;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  sendAll(fd, head.data(), head.size());
  switch (route.second) {
    case Behaviour::whole:
      sendAll(fd, body.data(), body.size());
      return;
    case Behaviour::truncated:
      sendAll(fd, body.data(), body.size() / 2);
      return;
    case Behaviour::stalled:
      sendAll(fd, body.data(), body.size() / 2);
      // Hold the connection open without sending until the client gives up.
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
      return;
  }
}

namespace {

std::vector<float> readWav16(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  // Walk the RIFF chunks to "data"; the tool wrote 16-bit mono.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        out[i] = float(s) / 32768.0f;
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

}  // namespace

std::vector<float> synthesise(const std::string& text, const std::string& voice) {
  TempDir dir;
  const fs::path raw = dir.path() / "flite.wav";
  const fs::path wav = dir.path() / "16k.wav";
  std::ofstream(dir.path() / "text.txt") << text;
  const std::string cmd = "flite -voice " + voice + " -f '" + (dir.path() / "text.txt").string() +
                          "' -o '" + raw.string() + "' && sox -q '" + raw.string() +
                          "' -r 16000 -c 1 -b 16 '" + wav.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("flite or sox failed: " + cmd);
  return readWav16(wav);
}

std::vector<float> recording(const std::string& name) {
  return readWav16(fs::path(OSTREL_TEST_SOURCE_DIR) / "backends" / "sphinx" / "fixtures" / name);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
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
  if (ref.empty()) return 0;
  std::size_t found = 0;
  for (const auto& w : ref) {
    auto it = std::find(hyp.begin(), hyp.end(), w);
    if (it != hyp.end()) {
      ++found;
      hyp.erase(it);
    }
  }
  return double(found) / double(ref.size());
}

}  // namespace ostrel::test
