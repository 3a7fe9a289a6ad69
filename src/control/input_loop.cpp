#include "control/input_loop.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include <unistd.h>
#include <utf8proc.h>

#include "text/utf8.hpp"
#include "control/wire.hpp"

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

void LineSplitter::feed(std::string_view bytes, const OnLine& onLine) {
  while (!bytes.empty()) {
    const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (end == nullptr) {
      partial_.append(bytes);
      return;
    }
    const std::size_t length = static_cast<std::size_t>(end - bytes.data());
    std::string_view piece = bytes.substr(0, length);
    bytes.remove_prefix(length + 1);
    // Lines inside one chunk go out without a copy.
    if (partial_.empty()) {
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      onLine(piece);
    } else {
      partial_.append(piece);
      if (partial_.back() == '\r') partial_.pop_back();
      std::string line = std::move(partial_);
      partial_.clear();
      onLine(line);
    }
  }
}

void LineSplitter::finish(const OnLine& onLine) {
  if (partial_.empty()) return;
  std::string line = std::move(partial_);
  partial_.clear();
  onLine(line);
}

std::string_view trim(std::string_view line) {
  while (const std::size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (const std::size_t n = trailingSpace(line)) line.remove_suffix(n);
  return line;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  std::size_t clusters = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) break;  // not reached for repaired text
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      if (clusters == count) break;  // `cp` begins cluster number count + 1
      ++clusters;
    }
    previous = cp;
    pos += n;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(pos)));
}

void handleLine(std::string_view raw, const Accept& accept) {
  const std::string line = utf8::repaired(raw);
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return;
  auto command = Command::parse(trimmed);
  if (!command) {
    Wire::error("cmd", "not a command: " + firstCharacters(trimmed, kMessageCharacters));
    return;
  }
  accept(std::move(*command));
}

void run(int fd, const Accept& accept) {
  std::array<char, 64 * 1024> buffer;
  LineSplitter splitter;
  const auto onLine = [&](std::string_view line) {
    // Nothing on the input side may end the process: a line that cannot
    // even be held (out of memory) is answered and the loop goes on.
    try {
      handleLine(line, accept);
    } catch (const std::exception& e) {
      Wire::error("cmd", std::string("line dropped: ") + e.what());
    }
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), onLine);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  splitter.finish(onLine);
  if (auto quit = Command::parse(R"({"cmd":"quit"})")) accept(std::move(*quit));
}

}  // namespace ostrel::input
