// UTF-8 helpers shared by the event writer and the input loop: repairing
// invalid byte sequences, so that every string the system reads or writes is
// well-formed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::utf8 {

// The UTF-8 bytes of U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `s[i]`, or 0 when the bytes
// there are not one; `*bad` then receives how many bytes to replace (the
// maximal subpart of an ill-formed sequence, at least 1).
std::size_t sequenceLength(std::string_view s, std::size_t i, std::size_t* bad);

// Appends `s` to `out` with every ill-formed sequence replaced by one U+FFFD
// per maximal subpart, the practice Unicode recommends.
void appendRepaired(std::string& out, std::string_view s);
std::string repaired(std::string_view s);

// Whether a code point is a letter of any script (Unicode category L).
bool isLetter(std::int32_t codePoint);

// The first `count` user-perceived characters (extended grapheme clusters)
// of `text`, or all of it when shorter. Expects well-formed UTF-8.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace ostrel::utf8
