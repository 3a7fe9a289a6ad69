// What the fuzz harnesses share: a check that stops the run with its reason,
// and an independent reading of UTF-8 to judge the system's text by.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <utf8proc.h>

namespace ostrel::fuzz {

// A broken invariant is a finding: say which, then abort so that libFuzzer
// keeps the input.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// The code points of well-formed UTF-8 (no surrogates, no overlong forms),
// or nothing.
inline std::optional<std::vector<utf8proc_int32_t>> decode(std::string_view text) {
  std::vector<utf8proc_int32_t> points;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    points.push_back(cp);
    pos += n;
  }
  return points;
}

}  // namespace ostrel::fuzz
