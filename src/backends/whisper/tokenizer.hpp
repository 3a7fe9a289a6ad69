// The byte-level BPE of a model's tokenizer.json: token ids to UTF-8 text,
// text to ids, and the special tokens by name.
//
// Built once with the model; immutable and shared by every decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::backends::whisper {

class Tokenizer {
 public:
  // Throws ModelError when the file is missing or not a byte-level BPE.
  static Tokenizer load(const std::filesystem::path& path);
  // From the JSON text itself (what load() reads).
  static Tokenizer parse(std::string_view json);

  // The text of the ordinary tokens among `ids` (specials and timestamps are
  // skipped), invalid UTF-8 replaced by U+FFFD.
  std::string decode(std::span<const int> ids) const;
  // The ids of `text` (no special tokens are recognised in it).
  std::vector<int> encode(std::string_view text) const;

  // A token's id by its text ("<|endoftext|>", "<|en|>"); nullopt if none.
  std::optional<int> find(std::string_view token) const;
  // The first id that is not an ordinary text token (<|endoftext|>).
  int textTokens() const { return textTokens_; }

 private:
  std::vector<int> encodePiece(std::string_view piece) const;

  // Each id's token in the byte-to-character form the file uses, and the
  // raw bytes it stands for.
  std::unordered_map<std::string, int> ids_;
  std::vector<std::string> bytes_;
  std::unordered_map<std::string, int> mergeRanks_;  // "left right" -> rank
  int textTokens_ = 0;
};

}  // namespace ostrel::backends::whisper
