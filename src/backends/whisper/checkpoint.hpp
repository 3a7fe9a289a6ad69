// A Whisper checkpoint folder as the model hub publishes it: the weights in
// model.safetensors under the hub's own tensor names, the shape in
// config.json, the decoding facts in generation_config.json. Read into the
// engine's Model, whose fused layout (query, key and value rows in one
// matrix) is built here by stacking the hub's separate projections.
//
// Read once, on whichever thread loads the model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends/whisper/model.hpp"
#include "backends/whisper/model_file.hpp"

namespace ostrel::backends::whisper {

// One tensor of a safetensors file: where its bytes lie in the data that
// follows the header, and what they hold.
struct TensorEntry {
  DataType type = DataType::Float32;
  std::vector<std::uint64_t> shape;  // empty for a scalar
  std::uint64_t begin = 0, end = 0;  // byte offsets into the data

  std::size_t elements() const;
};

// The header of a model.safetensors file (an 8-byte little-endian length,
// then JSON naming each tensor's type, shape and byte range), checked
// whole when opened, and its tensors read on demand, one at a time, so
// loading never holds the file and the model at once.
class SafetensorsFile {
 public:
  // Throws ModelError on a truncated file, a damaged header, a byte range
  // that overlaps another or lies outside the data, or an element type other
  // than F32, F16 and BF16.
  static SafetensorsFile open(const std::filesystem::path& path);

  const std::map<std::string, TensorEntry>& tensors() const { return tensors_; }
  // nullptr when there is none.
  const TensorEntry* find(const std::string& name) const;
  // As find(), but a missing name is a ModelError.
  const TensorEntry& at(const std::string& name) const;
  // Writes a tensor's elements into `out` (exactly as many as it holds),
  // widened to single precision or narrowed to half (round to nearest even).
  void read(const std::string& name, std::span<float> out);
  void read(const std::string& name, std::span<std::uint16_t> out);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // One tensor's header entry, checked against the data's size.
  TensorEntry entry(const std::string& name, const nlohmann::json& value, std::uint64_t dataSize) const;
  template <typename T>
  void readAs(const std::string& name, std::span<T> out);
  [[noreturn]] void fail(const std::string& message) const;

  std::filesystem::path path_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t dataStart_ = 0;
  std::map<std::string, TensorEntry> tensors_;
};

// What a model folder says about the network beside its weights.
struct ModelFacts {
  Dimensions dimensions;
  std::vector<int> suppressed;       // tokens never to produce
  std::optional<bool> multilingual;  // when the folder says so itself
};

// Fills `model`'s weights from the checkpoint in `directory` (half precision
// when options.halfPrecision, whatever the file stores); throws ModelError
// when a tensor is missing or its shape disagrees with config.json.
ModelFacts loadCheckpoint(const std::filesystem::path& directory, LoadOptions options, Model& model);

}  // namespace ostrel::backends::whisper
