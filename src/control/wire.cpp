#include "control/wire.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#include "text/utf8.hpp"

namespace ostrel {
namespace {

// Created on first use, never destroyed: emitters on pool threads may still
// run while the process ends.
struct Writer {
  std::mutex lock;
  Wire::Sink sink;  // empty: file descriptor 1
};

Writer& writer() {
  static auto* w = new Writer;
  return *w;
}

// Writes all of `bytes` to standard output. A parent that stops reading
// makes this block (under the lock, so other emitters wait their turn);
// a parent that went away makes it fail, which nothing can act on.
void writeAll(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The parent handed us a non-blocking pipe: wait for room instead of
      // dropping the rest of the line.
      pollfd fd{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&fd, 1, -1);
    } else {
      return;
    }
  }
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t n = utf8::sequenceLength(s, i, &bad);
      if (n == 0) {
        out.append(utf8::kReplacement);
        i += bad;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '/': out.append("\\/"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

template <typename Number>
void writeNumber(std::string& out, Number value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// False when the value cannot be written as JSON (a NaN or an infinity, or a
// value type JSON lacks); `out` is then garbage.
bool writeValue(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out.append("null"); return true;
    case Type::boolean: out.append(value.get<bool>() ? "true" : "false"); return true;
    case Type::number_integer: writeNumber(out, value.get<std::int64_t>()); return true;
    case Type::number_unsigned: writeNumber(out, value.get<std::uint64_t>()); return true;
    case Type::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      // Shortest digits that read back as the same double.
      writeNumber(out, d);
      return true;
    }
    case Type::string: writeString(out, value.get_ref<const std::string&>()); return true;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeValue(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Type::object: {
      // The object's map keeps its keys in byte order already.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        if (!writeValue(out, member)) return false;
      }
      out.push_back('}');
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::optional<std::string> Wire::serialize(const Event& event) {
  if (!event.is_object()) return std::nullopt;
  std::string out;
  out.reserve(128);
  if (!writeValue(out, event)) return std::nullopt;
  return out;
}

void Wire::emit(const Event& event) {
  const auto line = serialize(event);
  if (!line) return;
  Writer& w = writer();
  std::lock_guard guard(w.lock);
  if (w.sink) {
    w.sink(*line);
    w.sink("\n");
  } else {
    writeAll(*line);
    writeAll("\n");
  }
}

void Wire::error(std::string_view where, std::string_view message, std::optional<std::int32_t> code) {
  Event event{{"ev", "error"}, {"where", where}, {"message", message}};
  if (code) event["code"] = static_cast<std::int64_t>(*code);
  emit(event);
}

void Wire::setSink(Sink sink) {
  Writer& w = writer();
  std::lock_guard guard(w.lock);
  w.sink = std::move(sink);
}

}  // namespace ostrel
