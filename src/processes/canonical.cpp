#include "processes/canonical.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace ostrel {

namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string canonical(std::string_view text) {
  // ASCII is its own NFC form; names and bundle identifiers mostly are.
  if (isAscii(text)) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  // With an explicit length (no NULLTERM) an embedded NUL is kept as a
  // character instead of ending the string.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different ASCII strings stay different under NFC.
  if (isAscii(a) && isAscii(b)) return false;
  return canonical(a) == canonical(b);
}

}  // namespace ostrel
