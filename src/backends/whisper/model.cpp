/*
 * Fills a Model from a folder and hands it out read-only. Model::load picks the weight format by
 * whether model.safetensors exists, lets loadCheckpoint or loadConverted fill the weights and
 * return the facts about them, then reads the tokenizer and checks its special tokens against
 * those facts. Model::shared puts a process-wide cache of weak references in front of load. In the
 * converted path the shapes are read first, because the sizes expected of every later tensor
 * derive from them. The model is changed only before load returns it as a pointer to const.
 */
#include "backends/whisper/model.hpp"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "backends/whisper/checkpoint.hpp"

namespace ostrel::backends::whisper {

namespace {

// Copies a variable out as single precision, widening float16 on the way; any other type throws,
// with `name` in the message.
std::vector<float> floats(const Variable& variable, const std::string& name) {
  std::vector<float> out(variable.elements());
  if (variable.type == DataType::Float32) {
    std::memcpy(out.data(), variable.bytes.data(), out.size() * 4);
  } else if (variable.type == DataType::Float16) {
    std::vector<std::uint16_t> half(out.size());
    std::memcpy(half.data(), variable.bytes.data(), half.size() * 2);
    halfToFloat(half.data(), out.data(), out.size());
  } else {
    throw ModelError(name + ": weights of this type are not supported (float16 or float32 are)");
  }
  return out;
}

// Takes tensors out of a ModelFile by name and checks their size against what the caller expects.
// It refers to the file without owning it, so the file must outlive it. As taking a variable hands
// it over, each name is meant to be loaded once, and has() should be asked before the take.
class Loader {
 public:
  Loader(ModelFile& file, LoadOptions options) : file_(file), options_(options) {}

  bool has(const std::string& name) const { return file_.find(name) != nullptr; }

  // Each variable is handed over and freed as it is converted, so loading
  // holds the file once, not twice.
  std::vector<float> vector(const std::string& name, std::size_t size) {
    auto variable = file_.take(name);
    if (variable.elements() != size) throw ModelError(name + " has an unexpected size");
    return floats(variable, name);
  }

  // A matrix of `rows` rows: every further dimension is flattened into its
  // columns (a convolution's kernel becomes [out, in * width]).
  Matrix matrix(const std::string& name, int rows, int cols) {
    auto variable = file_.take(name);
    // Only the first dimension and the total are compared. A kernel of [384, 80, 3] passes as 384
    // rows of 240 columns, 92,160 elements. The cast makes the product a std::size_t, so a large
    // matrix does not overflow int.
    if (variable.shape.empty() || static_cast<int>(variable.shape[0]) != rows ||
        variable.elements() != static_cast<std::size_t>(rows) * cols)
      throw ModelError(name + " has an unexpected shape");
    Matrix out;
    out.rows = rows;
    out.cols = cols;
    // Half precision is kept only when the file has it and the options ask for it; a float32
    // matrix stays at full width even with halfPrecision set.
    if (variable.type == DataType::Float16 && options_.halfPrecision) {
      out.half.resize(variable.elements());
      std::memcpy(out.half.data(), variable.bytes.data(), variable.bytes.size());
    } else {
      out.full = floats(variable, name);
    }
    return out;
  }

  // The bias is optional and is left empty when the file has none. It is widened to single
  // precision whatever the options say, as are the norms.
  Linear linear(const std::string& name, int rows, int cols) {
    Linear out;
    out.weight = matrix(name + "/weight", rows, cols);
    if (has(name + "/bias")) out.bias = vector(name + "/bias", rows);
    return out;
  }

  Norm norm(const std::string& name, int width) {
    return Norm{vector(name + "/gamma", width), vector(name + "/beta", width)};
  }

 private:
  ModelFile& file_;
  LoadOptions options_;
};

// A config that cannot be opened counts as an empty object, so the folder may lack one; a config
// that is present but malformed is an error.
nlohmann::json readConfig(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& error) {
    throw ModelError(path.string() + ": " + error.what());
  }
}

// Returns the id of the first name the tokenizer knows, so alternative spellings go in order of
// preference. The error quotes the first one; the list must not be empty.
int special(const Tokenizer& tokenizer, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto id = tokenizer.find(name)) return *id;
  }
  throw ModelError(std::string("the tokenizer lacks ") + *names.begin());
}

// The weights of a converted folder (model.bin, config.json).
ModelFacts loadConverted(const std::filesystem::path& directory, LoadOptions options, Model& model) {
  auto file = ModelFile::read(directory / "model.bin");
  if (file.specName() != "WhisperSpec") throw ModelError(directory.string() + " holds a " + file.specName() + ", not Whisper");
  ModelFacts facts;
  Loader in(file, options);
  auto& dims = facts.dimensions;
  const auto& conv1 = file.at("encoder/conv1/weight");
  if (conv1.shape.size() != 3 || conv1.shape[2] != 3) throw ModelError("encoder/conv1/weight has an unexpected shape");
  dims.width = static_cast<int>(conv1.shape[0]);
  dims.melBands = static_cast<int>(conv1.shape[1]);
  dims.heads = static_cast<int>(file.at("encoder/num_heads").scalar());
  // The test for zero comes first, as the remainder would otherwise divide by it. A width of 384
  // with 6 heads leaves 64 values per head.
  if (dims.heads <= 0 || dims.width % dims.heads != 0) throw ModelError("the model's head count does not divide its width");
  const int d = dims.width;
  const auto& audio = file.at("encoder/position_encodings/encodings");
  const auto& text = file.at("decoder/position_encodings/encodings");
  const auto& embedding = file.at("decoder/embeddings/weight");
  if (audio.shape.size() != 2 || text.shape.size() != 2 || embedding.shape.size() != 2)
    throw ModelError("the model's position or token embeddings have an unexpected shape");
  dims.audioPositions = static_cast<int>(audio.shape[0]);
  dims.textPositions = static_cast<int>(text.shape[0]);
  dims.vocabulary = static_cast<int>(embedding.shape[0]);
  // The output projection must be the token embedding itself: logits are
  // computed through the embedding.
  if (file.find("decoder/projection/weight") != &embedding)
    throw ModelError("the model's output projection is not its token embedding");

  model.conv1 = in.matrix("encoder/conv1/weight", d, dims.melBands * 3);
  model.conv1Bias = in.vector("encoder/conv1/bias", d);
  model.conv2 = in.matrix("encoder/conv2/weight", d, d * 3);
  model.conv2Bias = in.vector("encoder/conv2/bias", d);
  model.audioPositions = in.vector("encoder/position_encodings/encodings", std::size_t(dims.audioPositions) * d);
  // The number of layers comes from probing names until one is missing: with layer_0 to layer_3
  // present, the probe for layer_4 ends the loop. A gap in the numbering would therefore cut off
  // the layers behind it.
  for (int i = 0; in.has("encoder/layer_" + std::to_string(i) + "/ffn/linear_0/weight"); ++i) {
    std::string p = "encoder/layer_" + std::to_string(i) + "/";
    // linear_0 yields query, key and value together, hence 3 * d rows: 1152 for a width of 384.
    model.encoder.push_back(EncoderLayer{
        in.norm(p + "self_attention/layer_norm", d), in.linear(p + "self_attention/linear_0", 3 * d, d),
        in.linear(p + "self_attention/linear_1", d, d), in.norm(p + "ffn/layer_norm", d),
        in.linear(p + "ffn/linear_0", 4 * d, d), in.linear(p + "ffn/linear_1", d, 4 * d)});
  }
  model.encoderNorm = in.norm("encoder/layer_norm", d);
  model.embedding = in.matrix("decoder/embeddings/weight", dims.vocabulary, d);
  model.textPositions = in.vector("decoder/position_encodings/encodings", std::size_t(dims.textPositions) * d);
  for (int i = 0; in.has("decoder/layer_" + std::to_string(i) + "/ffn/linear_0/weight"); ++i) {
    std::string p = "decoder/layer_" + std::to_string(i) + "/";
    // In cross-attention the query comes from the decoder and the key and value from the encoder's
    // output, so linear_0 has d rows of its own and linear_1 fuses the other two in 2 * d.
    model.decoder.push_back(DecoderLayer{
        in.norm(p + "self_attention/layer_norm", d), in.linear(p + "self_attention/linear_0", 3 * d, d),
        in.linear(p + "self_attention/linear_1", d, d), in.norm(p + "attention/layer_norm", d),
        in.linear(p + "attention/linear_0", d, d), in.linear(p + "attention/linear_1", 2 * d, d),
        in.linear(p + "attention/linear_2", d, d), in.norm(p + "ffn/layer_norm", d),
        in.linear(p + "ffn/linear_0", 4 * d, d), in.linear(p + "ffn/linear_1", d, 4 * d)});
  }
  model.decoderNorm = in.norm("decoder/layer_norm", d);
  // The probing loops accept a file without layers, so emptiness is caught here.
  if (model.encoder.empty() || model.decoder.empty()) throw ModelError("the model has no layers");

  auto config = readConfig(directory / "config.json");
  if (config.contains("suppress_ids")) {
    for (const auto& id : config["suppress_ids"]) facts.suppressed.push_back(id.get<int>());
  }
  return facts;
}

}  // namespace

// Needs the weights before the tokenizer, since the special tokens are checked against the
// vocabulary size found with them. Any failure leaves by exception and the partly filled model is
// freed with its pointer.
std::shared_ptr<const Model> Model::load(const std::filesystem::path& directory, LoadOptions options) {
  useCallingThreadOnly();
  auto model = std::make_shared<Model>();
  // The model hub's folders hold a checkpoint, converted ones a model.bin.
  auto facts = std::filesystem::exists(directory / "model.safetensors") ? loadCheckpoint(directory, options, *model)
                                                                         : loadConverted(directory, options, *model);
  // Refers to the model's own copy of the dimensions, not to the one in facts.
  const auto& dims = model->dimensions_ = facts.dimensions;

  model->tokenizer_ = Tokenizer::load(directory / "tokenizer.json");
  const auto& tokenizer = model->tokenizer_;
  // Every token looked up through special() is required, and a missing one ends the load; only
  // blank may be absent, and is then -1.
  auto& s = model->specials_;
  s.endOfText = special(tokenizer, {"<|endoftext|>"});
  s.startOfTranscript = special(tokenizer, {"<|startoftranscript|>"});
  s.translate = special(tokenizer, {"<|translate|>"});
  s.transcribe = special(tokenizer, {"<|transcribe|>"});
  s.startOfLm = special(tokenizer, {"<|startoflm|>"});
  s.startOfPrevious = special(tokenizer, {"<|startofprev|>"});
  s.noSpeech = special(tokenizer, {"<|nospeech|>", "<|nocaptions|>"});
  s.noTimestamps = special(tokenizer, {"<|notimestamps|>"});
  // Timestamp tokens follow directly after the no-timestamps token: if that is 50363, the first
  // timestamp is 50364.
  s.timestampBegin = s.noTimestamps + 1;
  // The space on its own, spelled as byte-level BPE spells it.
  s.blank = tokenizer.find("\xC4\xA0").value_or(-1);
  // timestampBegin may equal the vocabulary size, which means no timestamp tokens exist; endOfText
  // must be a real index, so for it equality already fails.
  if (s.timestampBegin > dims.vocabulary || s.endOfText >= dims.vocabulary)
    throw ModelError("the tokenizer's special tokens lie outside the model's vocabulary");
  // Whether the model knows languages, as its folder says or else by its
  // vocabulary: an English-only one is a token shorter than a multilingual
  // one (51,864 against 51,865).
  model->multilingual_ = facts.multilingual.value_or(dims.vocabulary >= 51865);

  // The set merges the tokens only a prompt may hold with the folder's own list, dropping
  // duplicates. Ids outside the vocabulary, such as a -1 in the list, are left out below, so each
  // id kept is a valid index into a row of logits.
  std::set<int> suppressed{s.transcribe, s.translate, s.startOfTranscript, s.startOfPrevious, s.startOfLm, s.noSpeech};
  suppressed.insert(facts.suppressed.begin(), facts.suppressed.end());
  for (int id : suppressed) {
    if (id >= 0 && id < dims.vocabulary) model->suppressed_.push_back(id);
  }
  return model;
}

std::shared_ptr<const Model> Model::shared(const std::filesystem::path& directory, LoadOptions options) {
  // Never destroyed: decoders load on the shared pool, whose threads can
  // still be at work while the process exits and runs static destructors.
  static auto& mutex = *new std::mutex;
  static auto& models = *new std::map<std::string, std::weak_ptr<const Model>>;
  std::error_code error;
  auto canonical = std::filesystem::canonical(directory, error);
  // When the path cannot be resolved, the path as given serves as the key. The suffix keeps half
  // and full precision copies of one folder apart.
  std::string key = (error ? directory : canonical).string() + (options.halfPrecision ? "|half" : "|full");
  // Held during the load as well: a second caller for the same model waits and receives the first
  // one's copy instead of loading another. Loads of different models also run one after the other.
  std::lock_guard lock(mutex);
  // The map holds weak references, so an entry whose last user has gone yields null and the model
  // is loaded anew. If load throws, the entry stays empty and the next call tries again.
  if (auto model = models[key].lock()) return model;
  auto model = load(directory, options);
  models[key] = model;
  return model;
}

// An English-only model answers -1 before any lookup, even if its tokenizer lists the language.
// Otherwise "en" is looked up as <|en|>.
int Model::languageToken(const std::string& code) const {
  if (!multilingual_) return -1;
  auto id = tokenizer_.find("<|" + code + "|>");
  return id ? *id : -1;
}

// Adds up the matrices only; biases, norms and position tables are not counted. A 384 x 384 matrix
// adds 294,912 bytes in half precision and twice that in single.
std::size_t Model::weightBytes() const {
  std::size_t total = conv1.bytes() + conv2.bytes() + embedding.bytes();
  for (const auto& layer : encoder)
    total += layer.qkv.weight.bytes() + layer.attentionOut.weight.bytes() + layer.ffnIn.weight.bytes() +
             layer.ffnOut.weight.bytes();
  for (const auto& layer : decoder)
    total += layer.selfQkv.weight.bytes() + layer.selfOut.weight.bytes() + layer.crossQuery.weight.bytes() +
             layer.crossKeyValue.weight.bytes() + layer.crossOut.weight.bytes() + layer.ffnIn.weight.bytes() +
             layer.ffnOut.weight.bytes();
  return total;
}

}  // namespace ostrel::backends::whisper
