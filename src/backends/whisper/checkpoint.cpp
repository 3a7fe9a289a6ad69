/*
 * Loads a Whisper model from a safetensors file and its JSON configs. Opening the file parses its
 * header and checks each tensor's type, shape and byte range before any tensor data is read.
 * loadCheckpoint then takes the dimensions from config.json, which fix the size each tensor must
 * have, and a CheckpointLoader reads the tensors by name, fusing projections and converting
 * elements on the way. All reads move the position of one shared file handle, so two must not run
 * at once on the same SafetensorsFile. A failed check throws ModelError.
 */
#include "backends/whisper/checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace ostrel::backends::whisper {

namespace {

// The header length and the elements are copied straight into native integers and floats, with no
// byte swapping.
static_assert(std::endian::native == std::endian::little, "the file's elements are little-endian");

// A header this large is damage, not a model: refused before it is read.
constexpr std::uint64_t kLargestHeader = 100u << 20;
// Elements converted per read: the only copy of a tensor's raw bytes that
// loading ever holds.
constexpr std::size_t kChunk = 1u << 16;

std::optional<DataType> typeNamed(const std::string& name) {
  if (name == "F32") return DataType::Float32;
  if (name == "F16") return DataType::Float16;
  if (name == "BF16") return DataType::BFloat16;
  return std::nullopt;
}

// A BF16 value is the upper half of a 32-bit float, so the shift loses nothing: 0x3FC0 becomes
// 0x3FC00000, which is 1.5.
float bfloatToFloat(std::uint16_t value) { return std::bit_cast<float>(static_cast<std::uint32_t>(value) << 16); }

// Converts `count` elements of `type` at `in` into `out`.
void convert(DataType type, const std::byte* in, std::size_t count, float* out) {
  if (type == DataType::Float32) {
    std::memcpy(out, in, count * 4);
    return;
  }
  // The input is plain bytes, so it is copied into typed storage rather than read through a cast
  // pointer.
  std::vector<std::uint16_t> half(count);
  std::memcpy(half.data(), in, count * 2);
  if (type == DataType::Float16) {
    halfToFloat(half.data(), out, count);
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = bfloatToFloat(half[i]);
  }
}

void convert(DataType type, const std::byte* in, std::size_t count, std::uint16_t* out) {
  if (type == DataType::Float16) {
    std::memcpy(out, in, count * 2);
    return;
  }
  // F32 and BF16 go to half by way of float. readAs() passes at most kChunk elements, so this copy
  // stays within 65536 floats, 256 KiB.
  std::vector<float> full(count);
  convert(type, in, count, full.data());
  for (std::size_t i = 0; i < count; ++i) out[i] = floatToHalf(full[i]);
}

// An unsigned JSON integer, or nullopt.
std::optional<std::uint64_t> unsignedValue(const nlohmann::json& value) {
  // The parser keeps 3 as unsigned but -3 as signed and 3.0 as a float, so the last two are
  // refused rather than converted.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

}  // namespace

// An empty shape, a scalar, gives 1, and a zero dimension gives 0. entry() has already matched the
// shape to the tensor's byte range, so the product is exact for the entries it returns.
std::size_t TensorEntry::elements() const {
  std::size_t count = 1;
  for (auto dim : shape) count *= dim;
  return count;
}

void SafetensorsFile::fail(const std::string& message) const { throw ModelError(path_.string() + ": " + message); }

TensorEntry SafetensorsFile::entry(const std::string& name, const nlohmann::json& value, std::uint64_t dataSize) const {
  if (!value.is_object() || !value.contains("dtype") || !value["dtype"].is_string() || !value.contains("shape") ||
      !value["shape"].is_array() || !value.contains("data_offsets") || !value["data_offsets"].is_array() ||
      value["data_offsets"].size() != 2)
    fail(name + ": not a tensor's type, shape and offsets");
  TensorEntry out;
  auto dtype = value["dtype"].get<std::string>();
  auto type = typeNamed(dtype);
  if (!type) fail(name + ": element type " + dtype + " is not supported (F32, F16 and BF16 are)");
  out.type = *type;
  // Multiplied in 64 bits against the data's size: a damaged shape must not
  // wrap round to agree with its offsets.
  std::uint64_t bytes = itemSize(out.type);
  for (const auto& dim : value["shape"]) {
    auto extent = unsignedValue(dim);
    if (!extent) fail(name + ": a dimension that is not a count");
    out.shape.push_back(*extent);
    // Once the product would pass dataSize it sticks at dataSize + 1, which no valid range can
    // equal. With 100 bytes of data and F32 of shape [10, 10], 4 becomes 40, then 40 > 100 / 10
    // makes it 101. A zero dimension brings it to 0 and is kept away from the division.
    bytes = *extent != 0 && bytes > dataSize / *extent ? dataSize + 1 : bytes * *extent;
  }
  auto begin = unsignedValue(value["data_offsets"][0]);
  auto end = unsignedValue(value["data_offsets"][1]);
  // The order begin <= end <= dataSize is settled first, so the subtraction below cannot wrap.
  if (!begin || !end || *begin > *end || *end > dataSize)
    fail(name + ": its bytes lie outside the file's " + std::to_string(dataSize) + " bytes of data");
  if (*end - *begin != bytes)
    fail(name + ": " + std::to_string(*end - *begin) + " bytes where its shape needs more or fewer");
  out.begin = *begin;
  out.end = *end;
  return out;
}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile out;
  out.path_ = path;
  out.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!out.file_) throw ModelError("cannot open " + path.string());
  std::error_code error;
  std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) out.fail("cannot read its size");
  std::uint64_t headerLength = 0;
  // The test for 8 bytes also keeps size - 8 below from wrapping.
  if (size < 8 || std::fread(&headerLength, 8, 1, out.file_.get()) != 1) out.fail("truncated before its header length");
  // Written as a subtraction because headerLength + 8 could wrap for a damaged length. Both limits
  // are tested before the header's string is allocated.
  if (headerLength > size - 8)
    out.fail("truncated in its header (" + std::to_string(headerLength) + " bytes announced)");
  if (headerLength > kLargestHeader) out.fail("a header of " + std::to_string(headerLength) + " bytes");
  std::string text(headerLength, '\0');
  if (std::fread(text.data(), 1, headerLength, out.file_.get()) != headerLength) out.fail("cannot read its header");
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& parse) {
    out.fail(std::string("its header is not JSON: ") + parse.what());
  }
  if (!header.is_object()) out.fail("its header is not a JSON object");
  // The offsets in the header count from here, not from the start of the file.
  out.dataStart_ = 8 + headerLength;

  // These pointers refer into tensors_, so its elements must stay in place while more are added.
  std::vector<std::pair<const TensorEntry*, const std::string*>> byOffset;
  for (const auto& [name, value] : header.items()) {
    // The format reserves this key for free text about the file; it has no type, shape or offsets.
    if (name == "__metadata__") continue;
    auto placed = out.tensors_.emplace(name, out.entry(name, value, size - out.dataStart_)).first;
    byOffset.emplace_back(&placed->second, &placed->first);
  }
  // Sorting by end as well puts an empty tensor before one that starts at the same byte: [8, 8)
  // then [8, 16) passes, while the other way round would look like an overlap.
  std::sort(byOffset.begin(), byOffset.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first->begin, a.first->end) < std::pair(b.first->begin, b.first->end);
  });
  // Comparing neighbours is enough: when each tensor starts at or after the end of the one before,
  // it also clears all the earlier ones. Gaps between tensors are accepted.
  for (std::size_t i = 1; i < byOffset.size(); ++i) {
    if (byOffset[i].first->begin < byOffset[i - 1].first->end)
      out.fail(*byOffset[i].second + " overlaps " + *byOffset[i - 1].second);
  }
  return out;
}

const TensorEntry* SafetensorsFile::find(const std::string& name) const {
  auto found = tensors_.find(name);
  return found == tensors_.end() ? nullptr : &found->second;
}

const TensorEntry& SafetensorsFile::at(const std::string& name) const {
  if (auto* entry = find(name)) return *entry;
  throw ModelError(path_.string() + " has no tensor " + name);
}

// `out` must have exactly the tensor's element count; the shape itself is not compared here. A
// tensor of 150000 elements is read as 65536, 65536 and 18928, each piece converted before the
// next overwrites the raw buffer.
template <typename T>
void SafetensorsFile::readAs(const std::string& name, std::span<T> out) {
  const auto& entry = at(name);
  if (out.size() != entry.elements()) fail(name + " has an unexpected size");
  // Each read seeks for itself, since the handle stands wherever the previous read left it.
  if (fseeko(file_.get(), static_cast<off_t>(dataStart_ + entry.begin), SEEK_SET) != 0) fail("cannot seek to " + name);
  const std::size_t item = itemSize(entry.type);
  std::vector<std::byte> raw(std::min(out.size(), kChunk) * item);
  for (std::size_t done = 0; done < out.size();) {
    std::size_t count = std::min(out.size() - done, kChunk);
    if (std::fread(raw.data(), item, count, file_.get()) != count) fail("cannot read " + name);
    convert(entry.type, raw.data(), count, out.data() + done);
    done += count;
  }
}

void SafetensorsFile::read(const std::string& name, std::span<float> out) { readAs(name, out); }
void SafetensorsFile::read(const std::string& name, std::span<std::uint16_t> out) { readAs(name, out); }

namespace {

// The hub's tensors into the engine's layout: separate projections become
// the rows of one fused matrix, a projection without a bias (the keys')
// gets zeros in the fused bias.
class CheckpointLoader {
 public:
  // Holds only a reference, so the file must outlive the loader.
  CheckpointLoader(SafetensorsFile& file, LoadOptions options) : file_(file), options_(options) {}

  // Always full floats, whatever LoadOptions says: half precision applies to what matrix() reads,
  // not to biases, norms or position tables.
  std::vector<float> vector(const std::string& name, std::size_t size) {
    std::vector<float> out(size);
    file_.read(name, out);
    return out;
  }

  // The rows of `names` stacked into one matrix of `rows` x `cols` (every
  // further dimension is flattened into the columns, as a convolution's
  // kernel becomes [out, in * width]).
  Matrix matrix(const std::vector<std::string>& names, int rows, int cols) {
    Matrix out;
    out.rows = rows;
    out.cols = cols;
    const std::size_t size = static_cast<std::size_t>(rows) * cols;
    // Only one of the two stores is sized, and the reads below go to that one.
    if (options_.halfPrecision) out.half.resize(size);
    else out.full.resize(size);
    std::size_t at = 0;
    for (const auto& name : names) {
      const auto& entry = file_.at(name);
      std::size_t count = entry.elements();
      // Each part must bring whole rows of `cols` and still fit. For a fused q, k, v of width 384
      // the size is 1152 x 384 = 442368, and the parts of 147456 elements land at 0, 147456 and
      // 294912.
      if (entry.shape.size() < 2 || count != entry.shape[0] * static_cast<std::size_t>(cols) || at + count > size)
        throw ModelError(name + " has an unexpected shape");
      if (out.isHalf()) file_.read(name, std::span(out.half).subspan(at, count));
      else file_.read(name, std::span(out.full).subspan(at, count));
      at += count;
    }
    // The loop refuses too many rows; this refuses too few, which would leave zeros at the end of
    // the matrix.
    if (at != size) throw ModelError(names.front() + " has an unexpected shape");
    return out;
  }

  // `parts` name projections ("...q_proj") whose weights and biases stack.
  Linear linear(const std::vector<std::string>& parts, int rows, int cols) {
    Linear out;
    std::vector<std::string> weights;
    for (const auto& part : parts) weights.push_back(part + ".weight");
    // The weights come first because matrix() proves that the parts' rows add up to `rows`, which
    // keeps the bias subspans below within bounds.
    out.weight = matrix(weights, rows, cols);
    out.bias.assign(rows, 0.0f);
    std::size_t at = 0;
    for (const auto& part : parts) {
      std::size_t partRows = file_.at(part + ".weight").shape[0];
      // Whisper's key projections alone have no bias (a constant added to
      // every key would not change the attention).
      if (!part.ends_with(".k_proj")) file_.read(part + ".bias", std::span(out.bias).subspan(at, partRows));
      // Advances for a key projection too, so that its zeros keep their place. At width 384 the
      // query bias fills 0 to 383, the key's zeros 384 to 767 and the value bias 768 to 1151.
      at += partRows;
    }
    return out;
  }

  Norm norm(const std::string& name, int width) {
    return Norm{vector(name + ".weight", width), vector(name + ".bias", width)};
  }

  bool has(const std::string& name) const { return file_.find(name) != nullptr; }

 private:
  SafetensorsFile& file_;
  LoadOptions options_;
};

// A missing optional file reads as an empty object, so later lookups find nothing and fall back.
// One that exists but does not parse is an error even when optional.
nlohmann::json readJson(const std::filesystem::path& path, bool required) {
  std::ifstream in(path);
  if (!in) {
    if (required) throw ModelError("cannot open " + path.string());
    return nlohmann::json::object();
  }
  try {
    auto out = nlohmann::json::parse(in);
    if (!out.is_object()) throw ModelError(path.string() + " is not a JSON object");
    return out;
  } catch (const nlohmann::json::exception& error) {
    throw ModelError(path.string() + ": " + error.what());
  }
}

// Accepts 1 to 2^24, so the value fits an int and so do the small multiples taken from it, such as
// four times the width (2^26).
int count(const nlohmann::json& config, const char* key) {
  if (!config.contains(key) || !config[key].is_number_unsigned() || config[key].get<std::uint64_t>() == 0 ||
      config[key].get<std::uint64_t>() > (1u << 24))
    throw ModelError(std::string("config.json lacks a count ") + key);
  return config[key].get<int>();
}

Dimensions dimensionsOf(const nlohmann::json& config) {
  Dimensions dims;
  dims.width = count(config, "d_model");
  dims.heads = count(config, "encoder_attention_heads");
  dims.melBands = count(config, "num_mel_bins");
  dims.audioPositions = count(config, "max_source_positions");
  dims.textPositions = count(config, "max_target_positions");
  dims.vocabulary = count(config, "vocab_size");
  // What the network computes: one head count, feed-forward layers four
  // times the width, the exact GELU, unscaled token embeddings.
  if (count(config, "decoder_attention_heads") != dims.heads || dims.width % dims.heads != 0)
    throw ModelError("the model's head counts differ or do not divide its width");
  if (count(config, "encoder_ffn_dim") != 4 * dims.width || count(config, "decoder_ffn_dim") != 4 * dims.width)
    throw ModelError("the model's feed-forward layers are not four times its width");
  // Either key may be absent and then counts as the expected value, unlike the counts above, which
  // must be present.
  if (config.value("activation_function", "gelu") != "gelu" || config.value("scale_embedding", false))
    throw ModelError("the model's activation or embedding scale is not Whisper's");
  return dims;
}

// Code that uses the fused matrix depends on this order: rows 0 to d - 1 are the queries, d to 2d
// - 1 the keys, 2d to 3d - 1 the values.
Linear selfAttention(CheckpointLoader& in, const std::string& p, int d) {
  return in.linear({p + "self_attn.q_proj", p + "self_attn.k_proj", p + "self_attn.v_proj"}, 3 * d, d);
}

// `p` must end in a dot. The initialisers are positional, so they have to follow the order of
// EncoderLayer's fields.
EncoderLayer encoderLayer(CheckpointLoader& in, const std::string& p, int d) {
  return EncoderLayer{in.norm(p + "self_attn_layer_norm", d), selfAttention(in, p, d),
                      in.linear({p + "self_attn.out_proj"}, d, d), in.norm(p + "final_layer_norm", d),
                      in.linear({p + "fc1"}, 4 * d, d), in.linear({p + "fc2"}, d, 4 * d)};
}

// In cross-attention the queries come from the text and the keys and values from the encoder's
// output, so the query projection stays apart and only the other two are fused, into 2d rows whose
// first d biases are zero.
DecoderLayer decoderLayer(CheckpointLoader& in, const std::string& p, int d) {
  return DecoderLayer{in.norm(p + "self_attn_layer_norm", d), selfAttention(in, p, d),
                      in.linear({p + "self_attn.out_proj"}, d, d), in.norm(p + "encoder_attn_layer_norm", d),
                      in.linear({p + "encoder_attn.q_proj"}, d, d),
                      in.linear({p + "encoder_attn.k_proj", p + "encoder_attn.v_proj"}, 2 * d, d),
                      in.linear({p + "encoder_attn.out_proj"}, d, d), in.norm(p + "final_layer_norm", d),
                      in.linear({p + "fc1"}, 4 * d, d), in.linear({p + "fc2"}, d, 4 * d)};
}

// The `count` layers config.json names under `stack` ("model.encoder"),
// and no more than that in the file.
template <typename Layer>
std::vector<Layer> layers(CheckpointLoader& in, const std::string& stack, int count, int d,
                          Layer (*one)(CheckpointLoader&, const std::string&, int)) {
  std::vector<Layer> out;
  for (int i = 0; i < count; ++i) out.push_back(one(in, stack + ".layers." + std::to_string(i) + ".", d));
  // Layers count from 0, so with a count of 4 a tensor under layers.4 is one too many. Too few
  // layers already failed in the loop, at the first tensor not found.
  if (in.has(stack + ".layers." + std::to_string(count) + ".fc1.weight"))
    throw ModelError("the checkpoint holds more " + stack + " layers than config.json names");
  return out;
}

// Anything but an array, such as the null that stands for a missing key, gives an empty list;
// entries that are not integers are skipped.
std::vector<int> idList(const nlohmann::json& list) {
  std::vector<int> out;
  if (!list.is_array()) return out;
  for (const auto& id : list) {
    if (id.is_number_integer()) out.push_back(id.get<int>());
  }
  return out;
}

}  // namespace

// Fills `model` in place, tensor by tensor, so after an exception it may be partly loaded and must
// not be used.
ModelFacts loadCheckpoint(const std::filesystem::path& directory, LoadOptions options, Model& model) {
  auto config = readJson(directory / "config.json", true);
  auto generation = readJson(directory / "generation_config.json", false);
  auto file = SafetensorsFile::open(directory / "model.safetensors");
  ModelFacts facts;
  const auto& dims = facts.dimensions = dimensionsOf(config);
  const int d = dims.width;
  CheckpointLoader in(file, options);
  // A kernel three positions wide is flattened into the columns: for width 384 and 80 mel bands,
  // [384, 80, 3] becomes 384 x 240.
  model.conv1 = in.matrix({"model.encoder.conv1.weight"}, d, dims.melBands * 3);
  model.conv1Bias = in.vector("model.encoder.conv1.bias", d);
  model.conv2 = in.matrix({"model.encoder.conv2.weight"}, d, d * 3);
  model.conv2Bias = in.vector("model.encoder.conv2.bias", d);
  model.audioPositions = in.vector("model.encoder.embed_positions.weight", std::size_t(dims.audioPositions) * d);
  model.encoder = layers(in, "model.encoder", count(config, "encoder_layers"), d, encoderLayer);
  model.encoderNorm = in.norm("model.encoder.layer_norm", d);
  model.embedding = in.matrix({"model.decoder.embed_tokens.weight"}, dims.vocabulary, d);
  model.textPositions = in.vector("model.decoder.embed_positions.weight", std::size_t(dims.textPositions) * d);
  model.decoder = layers(in, "model.decoder", count(config, "decoder_layers"), d, decoderLayer);
  model.decoderNorm = in.norm("model.decoder.layer_norm", d);
  // Logits are computed through the token embedding: a checkpoint that
  // stores its output projection apart must store that same matrix.
  if (in.has("proj_out.weight")) {
    // Both are read as full floats, so the comparison is the same whether or not the model itself
    // is kept in half precision. The two copies last only for this block.
    auto projection = in.vector("proj_out.weight", std::size_t(dims.vocabulary) * d);
    auto embedding = in.vector("model.decoder.embed_tokens.weight", projection.size());
    if (projection != embedding) throw ModelError("the model's output projection is not its token embedding");
  }
  // The list in generation_config.json wins whenever its key is present, even if it is empty;
  // config.json's is used only when the key is absent.
  facts.suppressed = idList(generation.contains("suppress_tokens") ? generation["suppress_tokens"]
                                                                   : config.value("suppress_tokens", nlohmann::json()));
  if (generation.contains("is_multilingual") && generation["is_multilingual"].is_boolean())
    facts.multilingual = generation["is_multilingual"].get<bool>();
  return facts;
}

}  // namespace ostrel::backends::whisper
