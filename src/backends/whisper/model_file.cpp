/*
 * Parses a model file front to back into a map of variables and a map of aliases, and answers
 * lookups from them. ModelFile::read() drives a Reader through header, variables and aliases in
 * their stored order and throws ModelError at the first thing that does not fit. The Reader's
 * count of unread bytes bounds the lengths on the way and shows at the end whether anything is
 * left over. find() and take() try the variables first, then follow one alias.
 */
#include "backends/whisper/model_file.hpp"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ostrel::backends::whisper {

namespace {

// Numbers and payloads are copied into memory as they stand, with no byte swapping, so a
// big-endian build is refused here rather than loading wrong values.
static_assert(std::endian::native == std::endian::little, "the file's elements are little-endian");

// Versions 4 to 6 share the layout read here (names, a type id and a byte
// count per variable, then aliases); older ones describe variables otherwise.
constexpr std::uint32_t kOldestVersion = 4;
constexpr std::uint32_t kNewestVersion = 6;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Sequential reads that know how much of the file is left, so that a count
// in a damaged header is refused before anything that size is allocated.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : path_(path) {
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) throw ModelError("cannot open " + path.string());
    std::error_code error;
    left_ = std::filesystem::file_size(path, error);
    if (error) throw ModelError("cannot read the size of " + path.string());
  }

  // Checks the count before reading and lowers left_ only after a full read, so left_ cannot wrap
  // below zero. A count of zero skips fread, since an empty vector's data() may be null, as for
  // the shape of a scalar.
  void bytes(void* out, std::uint64_t count, const char* what) {
    if (count > left_) fail(std::string("truncated in ") + what);
    if (count > 0 && std::fread(out, 1, count, file_.get()) != count) fail(std::string("cannot read ") + what);
    left_ -= count;
  }
  template <typename T>
  T value(const char* what) {
    T out;
    bytes(&out, sizeof out, what);
    return out;
  }
  // The stored 16-bit length includes a closing NUL, which is checked and dropped: "abc" is stored
  // with length 4, and length 1 gives an empty string. Length 0 has to be refused before back()
  // looks at the last character.
  std::string string(const char* what) {
    auto length = value<std::uint16_t>(what);
    if (length == 0) fail(std::string("empty string length in ") + what);
    std::string out(length, '\0');
    bytes(out.data(), length, what);
    if (out.back() != '\0') fail(std::string("unterminated string in ") + what);
    out.pop_back();
    return out;
  }
  std::uint64_t left() const { return left_; }
  [[noreturn]] void fail(const std::string& message) const { throw ModelError(path_.string() + ": " + message); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t left_ = 0;
};

}  // namespace

std::size_t itemSize(DataType type) {
  switch (type) {
    case DataType::Float32: return 4;
    case DataType::Int8: return 1;
    case DataType::Int16: return 2;
    case DataType::Int32: return 4;
    case DataType::Float16: return 2;
    case DataType::BFloat16: return 2;
  }
  return 0;
}

std::size_t Variable::elements() const {
  std::size_t count = 1;
  for (auto dim : shape) count *= dim;
  return count;
}

// Reads the first element without looking at the shape, so bytes must hold at least one. memcpy
// takes a T out of raw bytes without breaking the aliasing rules.
double Variable::scalar() const {
  auto get = [&]<typename T>(T) {
    T out;
    std::memcpy(&out, bytes.data(), sizeof out);
    return static_cast<double>(out);
  };
  switch (type) {
    case DataType::Float32: return get(float{});
    case DataType::Int8: return get(std::int8_t{});
    case DataType::Int16: return get(std::int16_t{});
    case DataType::Int32: return get(std::int32_t{});
    default: throw ModelError("a half-precision scalar is not supported");
  }
}

ModelFile ModelFile::read(const std::filesystem::path& path) {
  Reader in(path);
  ModelFile out;
  auto version = in.value<std::uint32_t>("the header");
  if (version < kOldestVersion || version > kNewestVersion)
    in.fail("binary version " + std::to_string(version) + " is not supported (4 to 6 are)");
  out.specName_ = in.string("the specification name");
  out.specRevision_ = in.value<std::uint32_t>("the header");
  auto count = in.value<std::uint32_t>("the variable count");
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = in.string("a variable name");
    Variable variable;
    auto rank = in.value<std::uint8_t>("a variable's rank");
    variable.shape.resize(rank);
    in.bytes(variable.shape.data(), rank * sizeof(std::uint32_t), "a variable's shape");
    auto type = in.value<std::uint8_t>("a variable's type");
    if (type > static_cast<std::uint8_t>(DataType::BFloat16)) in.fail(name + ": unknown type id " + std::to_string(type));
    variable.type = static_cast<DataType>(type);
    auto size = in.value<std::uint32_t>("a variable's size");
    // Checked in 64 bits: a damaged shape must not wrap round to agree.
    std::uint64_t expected = itemSize(variable.type);
    for (auto dim : variable.shape) {
      expected *= dim;
      // Stops once the product passes what the file could hold, because further dims could wrap
      // even 64 bits: four of 65536 multiply to 2^64, which wraps to 0. A sound Float32 of shape 2
      // x 3 gives 4 * 2 * 3 = 24.
      if (expected > in.left() + sizeof(std::uint32_t)) break;
    }
    if (expected != size)
      in.fail(name + ": " + std::to_string(size) + " bytes where its shape and type need " + std::to_string(expected));
    // bytes() makes the same check, but only after resize() would have allocated up to 4 GiB.
    if (size > in.left()) in.fail("truncated in " + name);
    variable.bytes.resize(size);
    in.bytes(variable.bytes.data(), size, name.c_str());
    if (!out.variables_.emplace(name, std::move(variable)).second) in.fail(name + " is stored twice");
  }
  auto aliases = in.value<std::uint32_t>("the alias count");
  for (std::uint32_t i = 0; i < aliases; ++i) {
    auto alias = in.string("an alias");
    auto target = in.string("an alias target");
    // The target must be a stored variable and not another alias, so lookups need only one hop.
    if (!out.variables_.contains(target)) in.fail("alias " + alias + " names a missing variable " + target);
    if (out.variables_.contains(alias) || !out.aliases_.emplace(alias, target).second)
      in.fail("alias " + alias + " is also stored");
  }
  if (in.left() != 0) in.fail(std::to_string(in.left()) + " bytes follow the aliases");
  return out;
}

// The second lookup can miss although read() checked the target, because take() may have removed
// it since.
const Variable* ModelFile::find(const std::string& name) const {
  auto found = variables_.find(name);
  if (found != variables_.end()) return &found->second;
  auto alias = aliases_.find(name);
  if (alias == aliases_.end()) return nullptr;
  found = variables_.find(alias->second);
  return found == variables_.end() ? nullptr : &found->second;
}

const Variable& ModelFile::at(const std::string& name) const {
  if (auto* variable = find(name)) return *variable;
  throw ModelError("the model has no variable " + name);
}

// Moves the payload out and then erases the entry, so that find() cannot return an emptied
// variable; a second take() of the same name throws.
Variable ModelFile::take(const std::string& name) {
  auto found = variables_.find(name);
  if (found == variables_.end()) {
    auto alias = aliases_.find(name);
    if (alias != aliases_.end()) found = variables_.find(alias->second);
  }
  if (found == variables_.end()) throw ModelError("the model has no variable " + name);
  Variable out = std::move(found->second);
  variables_.erase(found);
  return out;
}

}  // namespace ostrel::backends::whisper
