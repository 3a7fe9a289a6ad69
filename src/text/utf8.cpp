/*
 * Repairs byte strings into well-formed UTF-8, and measures and classifies the result by Unicode's
 * rules. sequenceLength() judges one sequence, and appendRepaired() uses its answer to copy good
 * runs and step over bad bytes. firstCharacters() and isLetter() rely on utf8proc instead.
 */
#include "text/utf8.hpp"

#include <utf8proc.h>

namespace ostrel::utf8 {

std::size_t sequenceLength(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;

  // Length and the allowed range of the second byte, which is where overlong
  // forms, surrogates and values above U+10FFFF are ruled out.
  std::size_t length = 0;
  // For example, E0 80 80 fails on its second byte because 80 is below A0, and ED A0 80, a
  // surrogate, because A0 is above 9F.
  unsigned char low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b == 0xE0) {
    length = 3, low = 0xA0;
  } else if (b == 0xED) {
    length = 3, high = 0x9F;
  } else if (b >= 0xE1 && b <= 0xEF) {
    length = 3;
  } else if (b == 0xF0) {
    length = 4, low = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    length = 4;
  } else if (b == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }

  // When byte k is missing or wrong, the k bytes before it are replaced and byte k is judged
  // afresh. In E2 82 41 the loop stops at k = 2, so two bytes go and the 'A' survives.
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const unsigned char c = byte(i + k);
    const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      *bad = k;
      return 0;
    }
  }
  return length;
}

void appendRepaired(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of well-formed text in one piece.
    std::size_t run = i;
    std::size_t bad = 0;
    while (run < s.size()) {
      const std::size_t n = sequenceLength(s, run, &bad);
      if (n == 0) break;
      run += n;
    }
    out.append(s.substr(i, run - i));
    if (run == s.size()) return;
    out.append(kReplacement);
    // `bad` is at least 1 whenever the run broke off, so the loop always advances.
    i = run + bad;
  }
}

std::string repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendRepaired(out, s);
  return out;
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
    // The first code point opens a cluster without asking utf8proc. `state` must carry over
    // between calls, since some breaks depend on more than the last two code points.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      // Stopping at the next cluster's start, not once the count is reached, keeps trailing
      // combining marks: for "e", U+0301, "x" and a count of 1, the result is the first three
      // bytes.
      if (clusters == count) break;  // `cp` begins cluster number count + 1
      ++clusters;
    }
    previous = cp;
    pos += n;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(pos)));
}

bool isLetter(std::int32_t codePoint) {
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

}  // namespace ostrel::utf8
