// The pronouncer role: how a written word is spoken, for a recogniser that
// must learn words its dictionary lacks (the names and terms of a meeting).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

class Pronouncer {
 public:
  virtual ~Pronouncer() = default;
  // The ways `word` is spoken, most likely first: each a string of phones of
  // the US English ARPAbet set in upper case without stress marks, separated
  // by single spaces ("HH AH L OW"). `word` is one word of lower-case ASCII
  // letters, possibly with apostrophes. Empty when it cannot be said. Safe to
  // call from any thread.
  virtual std::vector<std::string> pronounce(std::string_view word) = 0;
};

}  // namespace ostrel::platform
