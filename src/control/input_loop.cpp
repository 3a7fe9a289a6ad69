#include "control/input_loop.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <poll.h>
#include <unistd.h>

#include "text/utf8.hpp"

namespace ostrel::input {
namespace {

constexpr std::size_t kMessageCharacters = 80;

// Byte length of the white-space character at the start of `s`, or 0.
std::size_t leadingSpace(std::string_view s) {
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c0 = b(0);
  if (c0 == 0x09 || c0 == 0x20) return 1;
  if (c0 == 0xC2 && b(1) == 0xA0) return 2;  // U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the white-space character at the end of `s`, or 0.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong) {
  while (!bytes.empty()) {
    const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const std::size_t length = end ? static_cast<std::size_t>(end - bytes.data()) : bytes.size();
    std::string_view piece = bytes.substr(0, length);
    bytes.remove_prefix(end ? length + 1 : length);
    if (discarding_) {
      discarding_ = end == nullptr;
      continue;
    }
    if (end == nullptr) {
      // One byte over the limit may still be the carriage return of a line
      // of exactly `limit_` bytes.
      if (partial_.size() + piece.size() > limit_ + 1) {
        overlong(piece, onOverlong);
        discarding_ = true;
      } else {
        partial_.append(piece);
      }
      return;
    }
    if (!piece.empty() && piece.back() == '\r') {
      piece.remove_suffix(1);
    } else if (piece.empty() && !partial_.empty() && partial_.back() == '\r') {
      partial_.pop_back();
    }
    if (partial_.size() + piece.size() > limit_) {
      overlong(piece, onOverlong);
    } else if (partial_.empty()) {
      // Lines inside one chunk go out without a copy.
      onLine(piece);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      onLine(line);
    }
  }
}

void LineSplitter::overlong(std::string_view piece, const OnOverlong& onOverlong) {
  if (partial_.size() < limit_) partial_.append(piece.substr(0, limit_ - partial_.size()));
  partial_.resize(limit_);
  if (onOverlong) onOverlong(partial_);
  std::string().swap(partial_);
}

void LineSplitter::finish(const OnLine& onLine) {
  if (discarding_ || partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  onLine(line);
}

std::string_view trim(std::string_view line) {
  while (const std::size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (const std::size_t n = trailingSpace(line)) line.remove_suffix(n);
  return line;
}

void handleLine(std::string_view raw, const Accept& accept, EventSink& events) {
  const std::string line = utf8::repaired(raw);
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return;
  auto command = Command::parse(trimmed);
  if (!command) {
    events.error("cmd", "not a command: " + firstCharacters(trimmed, kMessageCharacters));
    return;
  }
  accept(std::move(*command));
}

void rejectOverlong(std::string_view head, EventSink& events) {
  const std::string line = utf8::repaired(head);
  events.error("cmd", "not a command: " + firstCharacters(trim(line), kMessageCharacters));
}

void run(int fd, const Accept& accept, EventSink& events) {
  std::array<char, 64 * 1024> buffer;
  LineSplitter splitter;
  const auto onLine = [&](std::string_view line) {
    // Nothing on the input side may end the process: a line that cannot
    // be handled (out of memory) is answered and the loop goes on.
    try {
      handleLine(line, accept, events);
    } catch (const std::exception& e) {
      events.error("cmd", std::string("line dropped: ") + e.what());
    }
  };
  const auto onOverlong = [&](std::string_view head) { rejectOverlong(head, events); };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), onLine, onOverlong);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The parent left its end non-blocking: nothing to read yet is not
      // the end of input. Wait until there is (or the pipe is closed).
      pollfd ready{fd, POLLIN, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      break;
    }
  }
  splitter.finish(onLine);
  accept(Command::quit());
}

}  // namespace ostrel::input
