// Canonical (NFC) forms of strings from the platform, for the catalogue's
// equality and sort. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The NFC form of `text`; `text` unchanged when it is not valid UTF-8 (such a
// string then compares by its bytes).
std::string canonical(std::string_view text);

// True when both strings have the same NFC form.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace ostrel
