// The named arrays of a converted model file (model.bin): its header, each
// variable's shape, element type and little-endian payload, and the aliases
// that let one array serve under two names (the decoder's output projection
// is its token embedding).
//
// Read once, on whichever thread loads the model; immutable afterwards, so
// any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::backends::whisper {

// A file or directory that cannot serve as a model: truncated, inconsistent,
// of a kind this engine does not run. what() says which and where.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The element types in the order the file numbers them.
enum class DataType : std::uint8_t { Float32 = 0, Int8 = 1, Int16 = 2, Int32 = 3, Float16 = 4, BFloat16 = 5 };

std::size_t itemSize(DataType type);

struct Variable {
  std::vector<std::uint32_t> shape;  // empty for a scalar
  DataType type = DataType::Float32;
  std::vector<std::byte> bytes;      // row-major, little-endian elements

  std::size_t elements() const;
  // The value of a scalar of any integer or float type.
  double scalar() const;
};

class ModelFile {
 public:
  // Reads the whole file; throws ModelError on anything short of a complete,
  // self-consistent file.
  static ModelFile read(const std::filesystem::path& path);

  const std::string& specName() const { return specName_; }
  std::uint32_t specRevision() const { return specRevision_; }
  // A variable by its name or an alias of it; nullptr when there is none.
  const Variable* find(const std::string& name) const;
  // As find(), but a missing name is a ModelError.
  const Variable& at(const std::string& name) const;
  // Hands a variable's storage over to the caller (the model keeps weights
  // in its own layout); an alias of it finds nothing afterwards.
  Variable take(const std::string& name);

 private:
  std::string specName_;
  std::uint32_t specRevision_ = 0;
  std::map<std::string, Variable> variables_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace ostrel::backends::whisper
