// SHA-256 over the standard vectors, fed in chunks of every size.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "backends/sphinx/sha256.hpp"

namespace ostrel::platform::sphinx {
namespace {

// Each expected digest must come out the same for every chunk size in the loop, so state carried
// between update calls is under test too.
TEST(Sha256, MatchesTheStandardVectorsWhateverTheChunking) {
  auto digest = [](const std::string& text, std::size_t chunk) {
    Sha256 h;
    // For the empty text the body never runs, so that vector checks a digest with no update at
    // all.
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      h.update(text.data() + at, std::min(chunk, text.size() - at));
    }
    return h.hexDigest();
  };
  // 56 bytes: with the 0x80 byte and the 8-byte length the padding needs 65, so a second block
  // follows.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  for (std::size_t chunk : {1, 7, 64, 1000, 4096}) {
    EXPECT_EQ(digest("", chunk), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc", chunk), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest(twoBlocks, chunk),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
  // 4093 shares no factor with 64, so chunk ends drift across the block boundaries.
  EXPECT_EQ(digest(million, 4093), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace ostrel::platform::sphinx
