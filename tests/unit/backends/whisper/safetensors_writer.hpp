// Writes model.safetensors files for tests: tensors of any shape and element
// type laid end to end, or any header at all over any data, so that a test
// can cut, misplace or mislabel them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backends/whisper/kernels.hpp"

namespace ostrel::backends::whisper::testing {

class SafetensorsWriter {
 public:
  void add(const std::string& name, const std::string& dtype, std::vector<std::uint64_t> shape,
           const std::string& bytes) {
    header_[name] = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {data_.size(), data_.size() + bytes.size()}}};
    data_ += bytes;
  }
  // `dtype` F32, F16 or BF16 (BF16 keeps the top half of each float).
  void addFloats(const std::string& name, std::vector<std::uint64_t> shape, const std::vector<float>& values,
                 const std::string& dtype = "F32") {
    std::string bytes;
    for (float v : values) {
      if (dtype == "F32") {
        bytes.append(reinterpret_cast<const char*>(&v), 4);
      } else {
        std::uint16_t h = dtype == "F16" ? floatToHalf(v)
                                         : static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16);
        bytes.append(reinterpret_cast<const char*>(&h), 2);
      }
    }
    add(name, dtype, std::move(shape), bytes);
  }
  void metadata(const std::string& key, const std::string& value) { header_["__metadata__"][key] = value; }

  std::string bytes() const { return file(header_.dump(), data_); }

  // A file of this header text over this data (the header is padded with
  // spaces to a multiple of 8 bytes, as the hub's files are).
  static std::string file(std::string header, const std::string& data) {
    while (header.size() % 8 != 0) header.push_back(' ');
    std::uint64_t length = header.size();
    std::string out(reinterpret_cast<const char*>(&length), 8);
    return out + header + data;
  }

 private:
  nlohmann::json header_ = nlohmann::json::object();
  std::string data_;
};

}  // namespace ostrel::backends::whisper::testing
