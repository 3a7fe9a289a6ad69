/*
 * Converts text to token ids and back with a byte-level BPE vocabulary read from JSON. parse()
 * fills the tables: ids by spelling, bytes by id, and the rank of each merge. encode() cuts the
 * text into pieces and merges each piece on its own, so no token spans two pieces; decode() joins
 * the bytes of the ids. Both directions rest on one byte alphabet, which encodePiece() uses to
 * spell bytes and toBytes() to read them back.
 */
#include "backends/whisper/tokenizer.hpp"

#include <utf8proc.h>

#include <array>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backends/whisper/model_file.hpp"

namespace ostrel::backends::whisper {

namespace {

// Byte-level BPE spells every byte as a printable character: the printable
// Latin-1 bytes as themselves, the other 68 (controls, space, DEL, no-break
// space, soft hyphen) as U+0100 onwards in byte order.
struct ByteAlphabet {
  std::array<std::string, 256> characters;
  std::unordered_map<std::uint32_t, unsigned char> bytes;  // code point -> byte

  ByteAlphabet() {
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes 0 to 32 are all unprintable, so the space, byte 32, is the 33rd to be renumbered and
      // becomes 256 + 32 = 288, U+0120.
      std::uint32_t code = printable ? b : 256 + next++;
      std::array<utf8proc_uint8_t, 4> buffer{};
      auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), buffer.data());
      characters[b].assign(reinterpret_cast<const char*>(buffer.data()), length);
      bytes[code] = static_cast<unsigned char>(b);
    }
  }
};

const ByteAlphabet& alphabet() {
  static const ByteAlphabet instance;
  return instance;
}

// Undoes the alphabet's spelling: U+0120 followed by "a" gives a space and "a". One character
// outside the alphabet makes the whole token come back unchanged, dropping the bytes gathered so
// far.
std::string toBytes(std::string_view token) {
  std::string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(token.data());
  auto left = static_cast<utf8proc_ssize_t>(token.size());
  while (left > 0) {
    utf8proc_int32_t code;
    auto used = utf8proc_iterate(p, left, &code);
    if (used <= 0) break;
    auto found = alphabet().bytes.find(static_cast<std::uint32_t>(code));
    if (found == alphabet().bytes.end()) return std::string(token);  // a special token, spelled as itself
    out.push_back(static_cast<char>(found->second));
    p += used;
    left -= used;
  }
  return out;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string validUtf8(const std::string& in) {
  std::string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  auto left = static_cast<utf8proc_ssize_t>(in.size());
  while (left > 0) {
    utf8proc_int32_t code;
    auto used = utf8proc_iterate(p, left, &code);
    // Steps over a single byte, so the loop always advances and the next byte gets its own chance
    // to start a character. A three-byte character cut after two bytes yields two U+FFFD.
    if (used <= 0) {
      out += "\xEF\xBF\xBD";
      used = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), used);
    }
    p += used;
    left -= used;
  }
  return out;
}

enum class Kind { Letter, Number, Space, Other };

Kind kindOf(utf8proc_int32_t code) {
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return Kind::Letter;
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return Kind::Number;
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return Kind::Space;
    default:
      break;
  }
  // Tab to carriage return and U+0085 are control characters by category, so the switch does not
  // catch them as spaces.
  bool space = (code >= 0x09 && code <= 0x0d) || code == 0x85;
  return space ? Kind::Space : Kind::Other;
}

// The GPT-2 pre-tokenizer: contractions, then runs of letters, of digits or
// of other symbols (each with at most one leading space), then whitespace,
// of which a run before a word leaves its last space to that word.
std::vector<std::string_view> splitPieces(std::string_view text) {
  std::vector<utf8proc_int32_t> codes;
  std::vector<std::size_t> offsets;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t code;
    auto used = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    // A bad byte counts as U+FFFD for classification only; the pieces are cut from the original
    // text and keep the byte itself.
    if (used <= 0) {
      code = 0xFFFD;
      used = 1;
    }
    codes.push_back(code);
    offsets.push_back(at);
    at += used;
  }
  // The extra offset closes the last piece, as end may equal n below.
  offsets.push_back(text.size());
  const std::size_t n = codes.size();
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  auto kind = [&](std::size_t k) { return kindOf(codes[k]); };
  auto run = [&](std::size_t from, Kind k) {
    while (from < n && kind(from) == k) ++from;
    return from;
  };
  while (i < n) {
    std::size_t end = i + 1;
    // Only these lower-case endings match: "don't" gives "don" and "'t". Any other apostrophe
    // falls through to the run of symbols.
    if (codes[i] == '\'' && i + 1 < n) {
      auto c1 = codes[i + 1];
      auto c2 = i + 2 < n ? codes[i + 2] : 0;
      if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') end = i + 2;
      else if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) end = i + 3;
    }
    if (end == i + 1) {
      // Only the plain space joins the run after it; a tab or other whitespace before a word stays
      // a piece of its own.
      std::size_t start = (codes[i] == ' ' && i + 1 < n && kind(i + 1) != Kind::Space) ? i + 1 : i;
      Kind k = kind(start);
      if (k != Kind::Space) {
        end = run(start, k);
      } else {
        // For "a", three spaces and "b", stop - i is 3, so this piece takes two spaces and the
        // next one is " b". At the end of the text the whole run is one piece.
        std::size_t stop = run(i, Kind::Space);
        // Leave the last space to the word after it, if there is one.
        end = (stop < n && stop - i > 1) ? stop - 1 : stop;
      }
    }
    pieces.emplace_back(text.substr(offsets[i], offsets[end] - offsets[i]));
    i = end;
  }
  return pieces;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelError("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Tokenizer Tokenizer::load(const std::filesystem::path& path) {
  try {
    return parse(readFile(path));
  } catch (const nlohmann::json::exception& error) {
    // parse() knows no file name, so the path is added here, and JSON errors leave as ModelError
    // too.
    throw ModelError(path.string() + ": " + error.what());
  } catch (const ModelError& error) {
    throw ModelError(path.string() + ": " + error.what());
  }
}

Tokenizer Tokenizer::parse(std::string_view json) {
  auto document = nlohmann::json::parse(json);
  const auto& model = document.at("model");
  if (model.value("type", "") != "BPE") throw ModelError("the tokenizer is not a BPE");
  Tokenizer out;
  int largest = -1;
  for (const auto& [token, id] : model.at("vocab").items()) {
    out.ids_.emplace(token, id.get<int>());
    largest = std::max(largest, id.get<int>());
  }
  // Ids below textTokens_ count as text. It starts one past the highest vocabulary id and drops to
  // the lowest special id below that: ids up to 99 give 100, and a special token at 90 lowers it
  // to 90.
  out.textTokens_ = largest + 1;
  if (document.contains("added_tokens")) {
    for (const auto& added : document["added_tokens"]) {
      int id = added.at("id").get<int>();
      out.ids_[added.at("content").get<std::string>()] = id;
      largest = std::max(largest, id);
      if (added.value("special", false)) out.textTokens_ = std::min(out.textTokens_, id);
    }
  }
  if (largest < 0) throw ModelError("the tokenizer has no tokens");
  out.bytes_.resize(largest + 1);
  for (const auto& [token, id] : out.ids_) {
    if (id >= out.textTokens_) continue;
    out.bytes_[id] = toBytes(token);
  }
  // A merge's rank is its place in the list, and a lower rank is applied first. Pairs come either
  // as one string or as two, and both become "left right"; the space is an unambiguous separator
  // because the alphabet spells a space byte as U+0120.
  int rank = 0;
  for (const auto& merge : model.at("merges")) {
    std::string key;
    if (merge.is_string()) {
      key = merge.get<std::string>();
    } else {
      key = merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>();
    }
    out.mergeRanks_.emplace(std::move(key), rank++);
  }
  return out;
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string raw;
  for (int id : ids) {
    // Special tokens and ids out of range add nothing. The bytes are joined before the UTF-8 check
    // because one character may be split over several tokens.
    if (id >= 0 && id < textTokens_) raw += bytes_[id];
  }
  return validUtf8(raw);
}

// Expects the spelling used in the file, so a vocabulary token with a leading space has to be
// asked for with U+0120.
std::optional<int> Tokenizer::find(std::string_view token) const {
  auto found = ids_.find(std::string(token));
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  std::vector<int> out;
  for (auto piece : splitPieces(text)) {
    auto ids = encodePiece(piece);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

std::vector<int> Tokenizer::encodePiece(std::string_view piece) const {
  std::vector<std::string> symbols;
  for (unsigned char byte : piece) symbols.push_back(alphabet().characters[byte]);
  // Merge the adjacent pair of lowest rank until no pair has one.
  while (symbols.size() > 1) {
    int best = INT_MAX;
    std::size_t where = 0;
    // Each pass merges one pair, the leftmost among equal ranks. If "l l" has rank 0 and "h e"
    // rank 1, then h e l l becomes h e ll and then he ll.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto found = mergeRanks_.find(symbols[i] + " " + symbols[i + 1]);
      if (found != mergeRanks_.end() && found->second < best) {
        best = found->second;
        where = i;
      }
    }
    if (best == INT_MAX) break;
    symbols[where] += symbols[where + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(where) + 1);
  }
  std::vector<int> out;
  for (const auto& symbol : symbols) {
    auto found = ids_.find(symbol);
    if (found != ids_.end()) {
      out.push_back(found->second);
    } else {
      // Every single byte is a token, so an unmerged symbol is spelled out.
      for (unsigned char byte : toBytes(symbol)) out.push_back(ids_.at(alphabet().characters[byte]));
    }
  }
  return out;
}

}  // namespace ostrel::backends::whisper
