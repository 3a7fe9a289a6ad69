// Writes model files in the converted format for tests: variables of any
// shape and type, aliases, and the byte stream itself so that a test can cut
// or corrupt it; and the tokenizer of a tiny model.
#pragma once

#include <cstdint>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backends/whisper/kernels.hpp"

namespace ostrel::backends::whisper::testing {

// Variables and aliases are only collected until bytes() lays them out in the order they were
// added. Neither shapes, payloads nor names are checked, so tests can build files that a reader
// must refuse.
class ModelWriter {
 public:
  explicit ModelWriter(std::string spec = "WhisperSpec", std::uint32_t version = 6) : spec_(std::move(spec)), version_(version) {}

  // The type is the format's own code: this class passes 0 for 32-bit floats, 2 for 16-bit
  // integers and 4 for half floats. The payload goes out as given, even where it disagrees with
  // the shape.
  void add(const std::string& name, std::vector<std::uint32_t> shape, std::uint8_t type, std::vector<std::uint8_t> bytes) {
    variables_.push_back({name, std::move(shape), type, std::move(bytes)});
  }
  void addFloats(const std::string& name, std::vector<std::uint32_t> shape, const std::vector<float>& values,
                 bool half = true) {
    std::vector<std::uint8_t> bytes;
    for (float v : values) {
      if (half) {
        std::uint16_t h = floatToHalf(v);
        // Low byte first: 1.0 is 0x3c00 and becomes 00 3c.
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
      } else {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
      }
    }
    add(name, std::move(shape), half ? 4 : 0, std::move(bytes));
  }
  // An empty shape makes a scalar: 6 becomes the two bytes 06 00.
  void addInt16(const std::string& name, std::int16_t value) {
    add(name, {}, 2, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
  }
  void alias(const std::string& name, const std::string& target) { aliases_.push_back({name, target}); }

  std::string bytes() const {
    std::string out;
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    // The 16-bit length counts the closing zero byte, so "a" has length 2. A string may have at
    // most 65534 bytes before the length wraps.
    auto str = [&](const std::string& s) {
      std::uint16_t length = static_cast<std::uint16_t>(s.size() + 1);
      out.append(reinterpret_cast<const char*>(&length), 2);
      out += s;
      out.push_back('\0');
    };
    u32(version_);
    str(spec_);
    u32(3);
    u32(static_cast<std::uint32_t>(variables_.size()));
    for (const auto& v : variables_) {
      str(v.name);
      // The rank takes one byte; a scalar writes 0 here and no dimensions after it.
      out.push_back(static_cast<char>(v.shape.size()));
      for (auto d : v.shape) u32(d);
      out.push_back(static_cast<char>(v.type));
      u32(static_cast<std::uint32_t>(v.bytes.size()));
      out.append(v.bytes.begin(), v.bytes.end());
    }
    // Written even when it is zero, so a file without aliases still ends with this count.
    u32(static_cast<std::uint32_t>(aliases_.size()));
    for (const auto& [name, target] : aliases_) {
      str(name);
      str(target);
    }
    return out;
  }

  // Replaces what was there. The temporary stream closes at the end of the statement, so a read
  // right after it sees the whole content.
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

 private:
  struct Entry {
    std::string name;
    std::vector<std::uint32_t> shape;
    std::uint8_t type;
    std::vector<std::uint8_t> bytes;
  };
  std::string spec_;
  std::uint32_t version_;
  std::vector<Entry> variables_;
  std::vector<std::pair<std::string, std::string>> aliases_;
};

// tokenizer.json of a tiny model: text tokens "a" to "h" (0..7), then the
// special tokens the model needs (8..15).
inline std::string tinyTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 8; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i;
  nlohmann::json added = nlohmann::json::array();
  // Ids go on from the letters in list order: endoftext is 8, nospeech 14 and notimestamps 15. The
  // network test checks some of these numbers, so the order matters.
  int id = 8;
  for (const char* name : {"<|endoftext|>", "<|startoftranscript|>", "<|translate|>", "<|transcribe|>",
                           "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"})
    added.push_back({{"id", id++}, {"content", name}, {"special", true}});
  return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                        {"added_tokens", added}}
      .dump();
}

// A fresh directory under the test's temporary directory.
inline std::filesystem::path scratchDirectory(const std::string& name) {
  // A folder left by an earlier process with the same id is cleared first. The caller removes the
  // folder when done.
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-whisper-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace ostrel::backends::whisper::testing
