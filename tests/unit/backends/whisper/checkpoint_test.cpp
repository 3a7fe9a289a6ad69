// The model hub's checkpoint folder on files the test writes: the
// safetensors reader's values in every element type and the damaged files
// it must refuse with a reason, and a tiny model written in both folder
// formats that must load to the same network, computing the same outputs.
#include "backends/whisper/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "backends/whisper/model_writer.hpp"
#include "backends/whisper/network.hpp"
#include "backends/whisper/safetensors_writer.hpp"

namespace ostrel::backends::whisper {
namespace {

using testing::ModelWriter;
using testing::SafetensorsWriter;

// --- The safetensors reader ---

SafetensorsWriter sample() {
  // 65504 is the largest finite half-precision value, and 0.1 has no exact binary form, so model.a
  // tests both the range and the rounding when it is narrowed.
  SafetensorsWriter w;
  w.metadata("format", "pt");
  w.addFloats("model.a", {2, 2}, {1.5f, -2.0f, 65504.0f, 0.1f});
  w.addFloats("model.b", {3}, {0.25f, -0.0f, 3.0f}, "F16");
  w.addFloats("model.c", {1, 2}, {-1.0f, 1.5f}, "BF16");
  return w;
}

// Returns the path of the file, not of its folder; callers clean up by removing the parent path.
std::filesystem::path written(const std::string& name, const std::string& bytes) {
  auto dir = testing::scratchDirectory(name);
  ModelWriter::write(dir / "model.safetensors", bytes);
  return dir / "model.safetensors";
}

TEST(Safetensors, ReadsEachTypeWidenedOrNarrowed) {
  auto path = written("safetensors-read", sample().bytes());
  auto file = SafetensorsFile::open(path);
  EXPECT_EQ(file.tensors().size(), 3u);  // the metadata is no tensor
  const auto& a = file.at("model.a");
  EXPECT_EQ(a.type, DataType::Float32);
  EXPECT_EQ(a.shape, (std::vector<std::uint64_t>{2, 2}));
  // Four values of four bytes each.
  EXPECT_EQ(a.end - a.begin, 16u);
  EXPECT_EQ(file.at("model.b").type, DataType::Float16);
  EXPECT_EQ(file.at("model.c").type, DataType::BFloat16);

  // The element type of the destination picks the conversion: a float vector gets widened values,
  // a uint16_t vector gets half-precision bit patterns. Its size must equal the tensor's element
  // count, hence the resizing between reads.
  std::vector<float> full(4);
  file.read("model.a", full);
  EXPECT_EQ(full, (std::vector<float>{1.5f, -2.0f, 65504.0f, 0.1f}));
  std::vector<std::uint16_t> half(4);
  file.read("model.a", half);
  // Half precision has 5 exponent bits with a bias of 15 and 10 fraction bits, so 1.5 is exponent
  // 15 plus the top fraction bit, 0x3e00. The rounding of 0.1 is left to floatToHalf.
  EXPECT_EQ(half, (std::vector<std::uint16_t>{0x3e00, 0xc000, 0x7bff, floatToHalf(0.1f)}));
  full.resize(3);
  file.read("model.b", full);
  EXPECT_EQ(full, (std::vector<float>{0.25f, -0.0f, 3.0f}));
  full.resize(2);
  file.read("model.c", full);
  EXPECT_EQ(full, (std::vector<float>{-1.0f, 1.5f}));
  half.resize(2);
  file.read("model.c", half);
  // In bfloat16 these two values are 0xbf80 and 0x3fc0, so copying the 16-bit words unchanged
  // would fail here; they have to be converted to half precision.
  EXPECT_EQ(half, (std::vector<std::uint16_t>{0xbc00, 0x3e00}));

  EXPECT_EQ(file.find("model.missing"), nullptr);
  EXPECT_THROW(file.at("model.missing"), ModelError);
  // One element more than model.a holds; a wrong size must throw and not fill part of the vector.
  full.resize(5);
  EXPECT_THROW(file.read("model.a", full), ModelError);
  std::filesystem::remove_all(path.parent_path());
}

TEST(Safetensors, RefusesEveryTruncationWithAReason) {
  auto whole = sample().bytes();
  auto path = written("safetensors-truncated", whole);
  // Covers cuts inside the length field, the JSON header and the tensor data, down to an empty
  // file. ADD_FAILURE does not end the test, so one run reports all lengths that were wrongly
  // accepted.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    ModelWriter::write(path, whole.substr(0, length));
    try {
      SafetensorsFile::open(path);
      ADD_FAILURE() << "a file cut to " << length << " of " << whole.size() << " bytes was read";
    } catch (const ModelError& error) {
      // The reason has to name the file, so that a user can tell which download is damaged.
      EXPECT_NE(std::string(error.what()).find("model.safetensors"), std::string::npos) << error.what();
    }
  }
  std::filesystem::remove_all(path.parent_path());
}

TEST(Safetensors, RefusesDamagedHeaders) {
  // The shape is signed here so that a case can write a negative dimension into the header.
  auto tensor = [](const char* dtype, std::vector<std::int64_t> shape, std::uint64_t begin, std::uint64_t end) {
    return nlohmann::json{{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
  };
  const std::string data(16, '\0');
  // Wraps one header entry as tensor "t" in front of the 16 data bytes, so offsets up to 16 are
  // within the data.
  auto one = [&](nlohmann::json t) { return SafetensorsWriter::file(nlohmann::json{{"t", t}}.dump(), data); };
  auto textOffsets = tensor("F32", {1}, 0, 4);
  textOffsets["data_offsets"] = {"0", 4};
  // The file starts with the header's length as 8 little-endian bytes, so index 7 is the most
  // significant one and a 1 there means 1 << 56.
  std::string hugeLength(8, '\0');
  hugeLength[7] = 0x01;  // 2^56 bytes of header announced
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Several cases aim at integer traps. With offsets 8 and 4, an unsigned end - begin would wrap
  // to a huge size. The shape {2^62, 4} has 2^64 elements, which wraps to 0 in 64 bits and would
  // then agree with the empty range 0 to 0. The overlapping pair lies fully inside the 16 bytes
  // but shares bytes 4 to 8, so checking each tensor alone would miss it.
  const Case cases[] = {
      {"an integer type", one(tensor("I64", {2}, 0, 16)), "element type I64 is not supported"},
      {"an unknown type", one(tensor("F8_E4M3", {16}, 0, 16)), "element type F8_E4M3"},
      {"bytes past the data", one(tensor("F32", {8}, 0, 32)), "outside the file"},
      {"an end before the start", one(tensor("F32", {0}, 8, 4)), "outside the file"},
      {"fewer bytes than the shape", one(tensor("F32", {3}, 0, 8)), "shape needs"},
      {"a shape that wraps round", one(tensor("F16", {std::int64_t{1} << 62, 4}, 0, 0)), "shape needs"},
      {"a negative dimension", one(tensor("F32", {-1}, 0, 4)), "not a count"},
      {"offsets that are not counts", one(textOffsets), "outside"},
      {"no shape", one(nlohmann::json{{"dtype", "F32"}, {"data_offsets", {0, 4}}}), "not a tensor"},
      {"overlapping tensors",
       SafetensorsWriter::file(nlohmann::json{{"a", tensor("F32", {2}, 0, 8)}, {"b", tensor("F32", {2}, 4, 12)}}.dump(),
                               data),
       "b overlaps a"},
      {"a header that is not JSON", SafetensorsWriter::file("{\"t\": [", data), "not JSON"},
      {"a header that is a list", SafetensorsWriter::file("[1, 2]", data), "not a JSON object"},
      {"a header longer than the file", hugeLength + "{}", "truncated in its header"},
  };
  auto dir = testing::scratchDirectory("safetensors-damaged");
  for (const auto& c : cases) {
    ModelWriter::write(dir / "model.safetensors", c.bytes);
    try {
      SafetensorsFile::open(dir / "model.safetensors");
      ADD_FAILURE() << c.what << " was read";
    } catch (const ModelError& error) {
      // Matching part of the message shows that the file was refused for the intended reason and
      // not by some other check.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
  std::filesystem::remove_all(dir);
}

// --- A tiny model in both folder formats ---

constexpr std::uint32_t kWidth = 64, kBands = 4, kAudio = 4, kText = 8, kVocabulary = 16, kFfn = 4 * kWidth;

// Writes the same random weights as a converted file (fused projections,
// half precision) and as a checkpoint (the hub's names, separate
// projections, the key's without a bias, in single, half and bfloat16
// precision). Every value is a multiple of 1/128 below 2, exact in each.
class TwoFormats {
 public:
  // `skip`: a checkpoint tensor left out; `patch`: merged into its config.json.
  TwoFormats(const std::string& name, std::string skip = "", nlohmann::json patch = nlohmann::json::object())
      : skip_(std::move(skip)) {
    // Must run before the bytes() calls below, since it fills both writers.
    build();
    dir_ = testing::scratchDirectory(name);
    std::filesystem::create_directories(dir_ / "converted");
    std::filesystem::create_directories(dir_ / "checkpoint");
    ModelWriter::write(dir_ / "converted" / "model.bin", converted_.bytes());
    ModelWriter::write(dir_ / "checkpoint" / "model.safetensors", checkpoint_.bytes());
    // The two formats name the same token list differently, suppress_ids here and suppress_tokens
    // in the checkpoint; the loading test expects equal lists from both. The temporary stream
    // closes at the end of the statement, so the file is complete before a model is loaded.
    std::ofstream(dir_ / "converted" / "config.json") << nlohmann::json{{"suppress_ids", {1, 2}}}.dump();
    nlohmann::json config{{"d_model", kWidth},
                          {"encoder_attention_heads", 1},
                          {"decoder_attention_heads", 1},
                          {"encoder_layers", 1},
                          {"decoder_layers", 1},
                          {"encoder_ffn_dim", kFfn},
                          {"decoder_ffn_dim", kFfn},
                          {"num_mel_bins", kBands},
                          {"max_source_positions", kAudio},
                          {"max_target_positions", kText},
                          {"vocab_size", kVocabulary},
                          {"activation_function", "gelu"},
                          {"scale_embedding", false},
                          {"suppress_tokens", {1, 2}}};
    // A merge patch replaces the keys it names, keeps the others and deletes those set to null, so
    // {"d_model": null} yields a config without a width.
    config.merge_patch(patch);
    std::ofstream(dir_ / "checkpoint" / "config.json") << config.dump();
    std::ofstream(dir_ / "checkpoint" / "generation_config.json")
        << nlohmann::json{{"is_multilingual", false}}.dump();
    for (const char* folder : {"converted", "checkpoint"})
      std::ofstream(dir_ / folder / "tokenizer.json") << testing::tinyTokenizer();
  }
  ~TwoFormats() { std::filesystem::remove_all(dir_); }

  std::filesystem::path converted() const { return dir_ / "converted"; }
  std::filesystem::path checkpoint() const { return dir_ / "checkpoint"; }

 private:
  std::vector<float> values(std::size_t n, double scale, double offset) {
    std::vector<float> out(n);
    for (auto& v : out) {
      // Rounds to a step of 1/128 and limits the result to 255 steps. 255 needs 8 significant
      // bits, just what bfloat16 has. For example 0.3 becomes 38.4 steps, then 38, and is stored
      // as 0.296875.
      double steps = std::round((offset + scale * normal_(random_)) * 128);
      v = static_cast<float>(std::clamp(steps, -255.0, 255.0) / 128);
    }
    return out;
  }
  void hub(const std::string& name, std::vector<std::uint64_t> shape, const std::vector<float>& v, const char* dtype) {
    // Leaves the tensor out of the checkpoint alone. Its values have been drawn by then, so the
    // tensors that follow are the same with or without the skip.
    if (name != skip_) checkpoint_.addFloats(name, std::move(shape), v, dtype);
  }
  // One tensor under both names.
  void same(const std::string& ct2, const std::string& hf, std::vector<std::uint32_t> shape, double scale,
            double offset = 0, const char* dtype = "F32") {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    // Drawn once and given to both writers; a second draw would advance the generator and make the
    // two files differ.
    auto v = values(n, scale, offset);
    converted_.addFloats(ct2, shape, v);
    hub(hf, std::vector<std::uint64_t>(shape.begin(), shape.end()), v, dtype);
  }
  void norm(const std::string& ct2, const std::string& hf) {
    // The scales are spread around 1 and the biases around 0, so the normalisation stays close to
    // a plain one.
    same(ct2 + "/gamma", hf + ".weight", {kWidth}, 0.1, 1.0, "BF16");
    same(ct2 + "/beta", hf + ".bias", {kWidth}, 0.1, 0, "BF16");
  }
  // Projections of `width` rows each, fused in the converted file.
  void fused(const std::string& ct2, const std::vector<std::string>& parts, std::uint32_t rows, std::uint32_t cols,
             double scale) {
    std::vector<float> weight, bias;
    // Values are stored row by row, so appending one part after another stacks them along the
    // first axis. Three 64 x 64 projections become one 192 x 64 weight with 192 biases, in the
    // order of `parts`.
    for (const auto& part : parts) {
      auto w = values(std::size_t(rows) * cols, scale, 0);
      bool keys = part.ends_with("k_proj");
      // The fused bias needs an entry for every row, so the key's rows get zeros in the converted
      // file while the checkpoint has no such tensor. A loader of the checkpoint must arrive at
      // the same zeros to match.
      auto b = keys ? std::vector<float>(rows, 0.0f) : values(rows, 0.1, 0);
      hub(part + ".weight", {rows, cols}, w, "F32");
      if (!keys) hub(part + ".bias", {rows}, b, "F16");
      weight.insert(weight.end(), w.begin(), w.end());
      bias.insert(bias.end(), b.begin(), b.end());
    }
    auto total = static_cast<std::uint32_t>(parts.size()) * rows;
    converted_.addFloats(ct2 + "/weight", {total, cols}, weight);
    converted_.addFloats(ct2 + "/bias", {total}, bias);
  }
  // `hf` ends in a dot, so the tensor names are appended directly. The first layer widens 64 to
  // 256 and the second goes back to 64; with a single part, fused() writes an ordinary linear
  // layer.
  void ffn(const std::string& ct2, const std::string& hf) {
    norm(ct2 + "/layer_norm", hf + "final_layer_norm");
    fused(ct2 + "/linear_0", {hf + "fc1"}, kFfn, kWidth, 0.1);
    fused(ct2 + "/linear_1", {hf + "fc2"}, kWidth, kFfn, 0.05);
  }
  // The order of these calls fixes which random values a tensor gets, as they share one generator.
  // Moving a call changes the weights, but in both files alike.
  void build() {
    const std::string e = "model.encoder.", el = e + "layers.0.", dl = "model.decoder.layers.0.";
    same("encoder/conv1/weight", e + "conv1.weight", {kWidth, kBands, 3}, 0.3);
    same("encoder/conv1/bias", e + "conv1.bias", {kWidth}, 0.1);
    same("encoder/conv2/weight", e + "conv2.weight", {kWidth, kWidth, 3}, 0.1);
    same("encoder/conv2/bias", e + "conv2.bias", {kWidth}, 0.1);
    same("encoder/position_encodings/encodings", e + "embed_positions.weight", {kAudio, kWidth}, 0.5);
    norm("encoder/layer_0/self_attention/layer_norm", el + "self_attn_layer_norm");
    fused("encoder/layer_0/self_attention/linear_0",
          {el + "self_attn.q_proj", el + "self_attn.k_proj", el + "self_attn.v_proj"}, kWidth, kWidth, 0.15);
    fused("encoder/layer_0/self_attention/linear_1", {el + "self_attn.out_proj"}, kWidth, kWidth, 0.1);
    ffn("encoder/layer_0/ffn", el);
    norm("encoder/layer_norm", e + "layer_norm");
    // The converted file carries the head count as a tensor, whereas the checkpoint states it in
    // config.json.
    converted_.addInt16("encoder/num_heads", 1);
    same("decoder/embeddings/weight", "model.decoder.embed_tokens.weight", {kVocabulary, kWidth}, 0.5, 0, "F16");
    same("decoder/position_encodings/encodings", "model.decoder.embed_positions.weight", {kText, kWidth}, 0.5);
    norm("decoder/layer_0/self_attention/layer_norm", dl + "self_attn_layer_norm");
    fused("decoder/layer_0/self_attention/linear_0",
          {dl + "self_attn.q_proj", dl + "self_attn.k_proj", dl + "self_attn.v_proj"}, kWidth, kWidth, 0.15);
    fused("decoder/layer_0/self_attention/linear_1", {dl + "self_attn.out_proj"}, kWidth, kWidth, 0.1);
    norm("decoder/layer_0/attention/layer_norm", dl + "encoder_attn_layer_norm");
    // Cross attention takes its queries from the text and its keys and values from the encoder's
    // output, so the query stands alone and just the other two are fused. That moves the output
    // projection to linear_2, where self attention has it in linear_1.
    fused("decoder/layer_0/attention/linear_0", {dl + "encoder_attn.q_proj"}, kWidth, kWidth, 0.15);
    fused("decoder/layer_0/attention/linear_1", {dl + "encoder_attn.k_proj", dl + "encoder_attn.v_proj"}, kWidth,
          kWidth, 0.15);
    fused("decoder/layer_0/attention/linear_2", {dl + "encoder_attn.out_proj"}, kWidth, kWidth, 0.1);
    ffn("decoder/layer_0/ffn", dl);
    norm("decoder/layer_norm", "model.decoder.layer_norm");
    converted_.addInt16("decoder/num_heads", 1);
    // The output projection reuses the token embedding. The checkpoint gets no tensor for it, so
    // its logits have to come from embed_tokens.
    converted_.alias("decoder/projection/weight", "decoder/embeddings/weight");
  }
  std::string skip_;
  // A fixed seed, so each TwoFormats object builds the same weights.
  std::mt19937 random_{11};
  std::normal_distribution<double> normal_{0.0, 1.0};
  ModelWriter converted_;
  SafetensorsWriter checkpoint_;
  std::filesystem::path dir_;
};

// The encoder's output over a random window, then the logits after a few
// tokens, as one vector.
std::vector<float> outputs(std::shared_ptr<const Model> model) {
  // Seeded anew on each call, so the models being compared get the same input window.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  // Twice as many frames as audio positions, because the encoder's second convolution halves the
  // length: 8 frames of 4 bands become 4 positions.
  std::vector<float> mel(kBands * kAudio * 2);
  for (auto& v : mel) v = level(random);
  Network network(std::move(model));
  network.encode(mel.data(), kAudio * 2);
  // Copied before decoding starts, so the result keeps the encoder's values whatever the later
  // steps do.
  std::vector<float> out = network.encoded();
  network.start(1);
  std::vector<float> logits(kVocabulary);
  // All below the vocabulary size of 16, and four tokens fit the 8 text positions.
  const int tokens[] = {9, 0, 3, 5};
  network.step(std::span(tokens), 4, logits.data());
  out.insert(out.end(), logits.begin(), logits.end());
  return out;
}

TEST(Checkpoint, LoadsTheNetworkOfTheConvertedFile) {
  TwoFormats folders("checkpoint-same");
  // Runs the comparison with weights held in half and in single precision, as the stored types
  // differ from the wanted one in either case.
  for (bool half : {true, false}) {
    SCOPED_TRACE(half ? "half precision" : "single precision");
    auto checkpoint = Model::load(folders.checkpoint(), LoadOptions{half});
    auto converted = Model::load(folders.converted(), LoadOptions{half});
    EXPECT_EQ(checkpoint->conv1.isHalf(), half);
    // The checkpoint stores query, key and value separately, so finding them as one qkv weight
    // shows that loading has joined them.
    EXPECT_EQ(checkpoint->encoder.at(0).qkv.weight.isHalf(), half);
    EXPECT_EQ(checkpoint->weightBytes(), converted->weightBytes());
    EXPECT_EQ(checkpoint->encoder.size(), 1u);
    EXPECT_EQ(checkpoint->dimensions().vocabulary, static_cast<int>(kVocabulary));
    EXPECT_EQ(checkpoint->suppressed(), converted->suppressed());
    auto expected = outputs(converted);
    // 4 positions of 64 values plus 16 logits, 272 in all.
    ASSERT_EQ(expected.size(), (kAudio * kWidth + kVocabulary));
    // Guards the comparison below against passing on two constant outputs, such as all zeros.
    EXPECT_NE(expected.front(), expected.back());
    // Compared without a tolerance: the weights are exact in all stored types, so both models
    // should do the same arithmetic. A NaN would fail as well, since it is unequal to itself.
    EXPECT_EQ(outputs(checkpoint), expected);
  }
}

TEST(Checkpoint, RefusesAFolderThatDisagreesWithItself) {
  struct Case {
    const char* what;
    std::string skip;
    nlohmann::json patch;
    const char* message;
  };
  // The wider config scales the feed-forward sizes too, keeping them at four times the width, so
  // the conflict left to find is with the stored 64-wide tensors. The longer context asks for 16
  // text positions where the file holds 8.
  const Case cases[] = {
      {"a missing value bias", "model.encoder.layers.0.self_attn.v_proj.bias", {}, "v_proj.bias"},
      {"a missing token embedding", "model.decoder.embed_tokens.weight", {}, "embed_tokens"},
      {"a wider config", "", {{"d_model", 128}, {"encoder_ffn_dim", 512}, {"decoder_ffn_dim", 512}}, "unexpected shape"},
      {"more layers named than stored", "", {{"decoder_layers", 2}}, "layers.1."},
      {"fewer layers named than stored", "", {{"encoder_layers", 0}}, "encoder_layers"},
      {"a longer context named", "", {{"max_target_positions", 16}}, "unexpected size"},
      {"two head counts", "", {{"decoder_attention_heads", 2}}, "head counts"},
      {"another activation", "", {{"activation_function", "relu"}}, "activation"},
      {"no width", "", {{"d_model", nullptr}}, "d_model"},
  };
  for (const auto& c : cases) {
    // A patch written as {} is a null value, and merging null would replace the whole config
    // instead of leaving it alone, so an empty object takes its place. The folders are removed at
    // the end of each pass, which lets all cases share one name.
    TwoFormats folders("checkpoint-bad", c.skip, c.patch.is_null() ? nlohmann::json::object() : c.patch);
    try {
      Model::load(folders.checkpoint());
      ADD_FAILURE() << c.what << " was loaded";
    } catch (const ModelError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.what << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace ostrel::backends::whisper
