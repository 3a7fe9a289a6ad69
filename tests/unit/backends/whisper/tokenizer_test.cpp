// The byte-level BPE on a small vocabulary written by the test: round trips
// of text that is not ASCII, merges by rank and never across the
// pre-tokenizer's pieces, and what decoding skips or replaces.
#include "backends/whisper/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ostrel::backends::whisper {
namespace {

// The 256 single-byte symbols as the format spells them, then the merged
// tokens, then the special tokens.
std::string byteSymbol(int b) {
  bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
  int code = b;
  if (!printable) {
    int n = 0;
    for (int i = 0; i < b; ++i) {
      bool p = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174 && i <= 255);
      if (!p) ++n;
    }
    code = 256 + n;
  }
  std::string out;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

struct Fixture {
  std::string json;
  std::map<std::string, int> ids;
};

Fixture makeTokenizer(bool pairMerges) {
  nlohmann::json vocab = nlohmann::json::object();
  std::map<std::string, int> ids;
  int next = 0;
  for (int b = 0; b < 256; ++b) ids[byteSymbol(b)] = next++;
  // "é" is C3 A9, spelled "Ã©"; "Ġ" is the space.
  std::vector<std::pair<std::string, std::string>> merges{
      {"Ġ", "w"}, {"o", "r"}, {"Ġw", "or"}, {"l", "d"}, {"Ġwor", "ld"}, {"Ã", "©"},
      {"'", "s"}, {"d", "Ġ"}, {"Ġ", "Ġ"}, {"h", "Ã©"}, {"t", "'"}};
  for (const auto& [a, b] : merges)
    if (!ids.contains(a + b)) ids[a + b] = next++;
  for (const auto& [token, id] : ids) vocab[token] = id;
  nlohmann::json mergeList = nlohmann::json::array();
  for (const auto& [a, b] : merges) {
    if (pairMerges) mergeList.push_back({a, b});
    else mergeList.push_back(a + " " + b);
  }
  nlohmann::json added = nlohmann::json::array();
  for (const char* special : {"<|endoftext|>", "<|startoftranscript|>"}) {
    ids[special] = next;
    added.push_back({{"id", next++}, {"content", special}, {"special", true}});
  }
  nlohmann::json doc{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergeList}}}, {"added_tokens", added}};
  return {doc.dump(), ids};
}

TEST(Tokenizer, RoundTripsTextThatIsNotAscii) {
  for (bool pairs : {false, true}) {
    auto t = Tokenizer::parse(makeTokenizer(pairs).json);
    for (std::string text : {" world", "héllo wörld, 日本語 — 42 €!", "it's  a\n\ttab\r\n", "😀 emoji 🇫🇷", ""}) {
      auto ids = t.encode(text);
      EXPECT_EQ(t.decode(ids), text) << (pairs ? "pair merges: " : "string merges: ") << text;
    }
  }
}

TEST(Tokenizer, MergesByRankWithinPiecesOnly) {
  auto f = makeTokenizer(false);
  auto t = Tokenizer::parse(f.json);
  auto id = [&](const std::string& token) { return f.ids.at(token); };
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases{
      {" world", {"Ġworld"}},
      {"hé", {"hÃ©"}},
      // "it's" splits before the contraction: "t'" may not merge across it.
      {"it's", {"i", "t", "'s"}},
      // "d" and the next word's space are separate pieces.
      {"d world", {"d", "Ġworld"}},
      // Two spaces before a word: the first stands alone, the second joins
      // the word; the pair never merges.
      {"d  world", {"d", "Ġ", "Ġworld"}},
      // Trailing spaces stay together.
      {"d  ", {"d", "ĠĠ"}},
  };
  for (const auto& c : cases) {
    std::vector<int> expected;
    for (const auto& token : c.tokens) expected.push_back(id(token));
    EXPECT_EQ(t.encode(c.text), expected) << c.text;
  }
}

TEST(Tokenizer, DecodingSkipsSpecialsAndReplacesBrokenCharacters) {
  auto f = makeTokenizer(false);
  auto t = Tokenizer::parse(f.json);
  EXPECT_EQ(t.textTokens(), f.ids.at("<|endoftext|>"));
  EXPECT_EQ(t.find("<|startoftranscript|>"), f.ids.at("<|startoftranscript|>"));
  EXPECT_EQ(t.find("<|nothing|>"), std::nullopt);
  std::vector<int> ids{f.ids.at("<|startoftranscript|>"), f.ids.at("Ġworld"), f.ids.at("<|endoftext|>"), 99999};
  EXPECT_EQ(t.decode(ids), " world");
  // Half of "é" (its lead byte) followed by "d".
  std::vector<int> broken{f.ids.at("Ã"), f.ids.at("d")};
  EXPECT_EQ(t.decode(broken), "\xEF\xBF\xBD" "d");
}

}  // namespace
}  // namespace ostrel::backends::whisper
