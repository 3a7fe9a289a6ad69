// The network on a tiny model written by the test (one layer each side, one
// head of 64): its encoder and decoder against a plain double-precision
// evaluation of the same weights, the key/value cache against feeding a
// sequence at once, and hypotheses reordered mid-sequence.
#include "backends/whisper/network.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>

#include "backends/whisper/model_writer.hpp"

namespace ostrel::backends::whisper {
namespace {

// The encoder halves the number of frames, so kAudio = 4 positions allow windows of up to 8
// frames. kVocabulary = 16 is the eight letters and eight special tokens of tinyTokenizer(), and
// must change with it.
constexpr int kWidth = 64, kBands = 4, kAudio = 4, kText = 8, kVocabulary = 16, kFfn = 4 * kWidth;

using Tensor = std::vector<double>;

// The tiny model's weights as doubles (each exactly representable in half
// precision, as the file stores them) and the directory holding them.
struct Tiny {
  // Keyed by the variable names in the model file, so the evaluation by hand and the network look
  // up the same weights.
  std::map<std::string, Tensor> w;
  std::filesystem::path dir;
};

// Draws all weights from one seeded generator, so adding or moving a call to add() changes the
// weights drawn after it. The results stay comparable because the file and the tensors get the
// same values.
Tiny writeTiny() {
  Tiny tiny;
  testing::ModelWriter writer;
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto add = [&](const std::string& name, std::vector<std::uint32_t> shape, double scale, double offset = 0) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> values(n);
    Tensor exact(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Rounded to half precision before either copy is kept. Storing the unrounded draw in tiny.w
      // would give the evaluation by hand slightly different weights from those in the file.
      std::uint16_t h = floatToHalf(static_cast<float>(offset + scale * normal(random)));
      halfToFloat(&h, &values[i], 1);
      exact[i] = values[i];
    }
    writer.addFloats(name, std::move(shape), values);
    tiny.w[name] = exact;
  };
  const std::uint32_t d = kWidth;
  // The first linear layer yields several projections side by side: inputs = 3 gives query, key
  // and value in 3 x 64 = 192 outputs, while inputs = 1 gives the query alone.
  auto attention = [&](const std::string& p, std::uint32_t inputs) {
    // Gains are drawn around 1 and the other weights around 0, so normalised rows keep roughly
    // their scale.
    add(p + "/layer_norm/gamma", {d}, 0.1, 1.0);
    add(p + "/layer_norm/beta", {d}, 0.1);
    add(p + "/linear_0/weight", {inputs * d, d}, 0.15);
    add(p + "/linear_0/bias", {inputs * d}, 0.1);
  };
  auto ffn = [&](const std::string& p) {
    add(p + "/layer_norm/gamma", {d}, 0.1, 1.0);
    add(p + "/layer_norm/beta", {d}, 0.1);
    add(p + "/linear_0/weight", {kFfn, d}, 0.1);
    add(p + "/linear_0/bias", {kFfn}, 0.1);
    add(p + "/linear_1/weight", {d, kFfn}, 0.05);
    add(p + "/linear_1/bias", {d}, 0.1);
  };
  // The shape is output channels, input channels, kernel width; encodeByHand() indexes the flat
  // tensor in that order.
  add("encoder/conv1/weight", {d, kBands, 3}, 0.3);
  add("encoder/conv1/bias", {d}, 0.1);
  add("encoder/conv2/weight", {d, d, 3}, 0.1);
  add("encoder/conv2/bias", {d}, 0.1);
  add("encoder/position_encodings/encodings", {kAudio, d}, 0.5);
  attention("encoder/layer_0/self_attention", 3);
  add("encoder/layer_0/self_attention/linear_1/weight", {d, d}, 0.1);
  add("encoder/layer_0/self_attention/linear_1/bias", {d}, 0.1);
  ffn("encoder/layer_0/ffn");
  add("encoder/layer_norm/gamma", {d}, 0.1, 1.0);
  add("encoder/layer_norm/beta", {d}, 0.1);
  writer.addInt16("encoder/num_heads", 1);
  add("decoder/embeddings/weight", {kVocabulary, d}, 0.5);
  add("decoder/position_encodings/encodings", {kText, d}, 0.5);
  attention("decoder/layer_0/self_attention", 3);
  add("decoder/layer_0/self_attention/linear_1/weight", {d, d}, 0.1);
  add("decoder/layer_0/self_attention/linear_1/bias", {d}, 0.1);
  attention("decoder/layer_0/attention", 1);
  // In this block linear_1 makes the keys and values from the encoder's output, hence 2 * d, and
  // linear_2 is the output projection. In the self-attention blocks linear_1 has that last role.
  add("decoder/layer_0/attention/linear_1/weight", {2 * d, d}, 0.15);
  add("decoder/layer_0/attention/linear_1/bias", {2 * d}, 0.1);
  add("decoder/layer_0/attention/linear_2/weight", {d, d}, 0.1);
  add("decoder/layer_0/attention/linear_2/bias", {d}, 0.1);
  ffn("decoder/layer_0/ffn");
  add("decoder/layer_norm/gamma", {d}, 0.1, 1.0);
  add("decoder/layer_norm/beta", {d}, 0.1);
  writer.addInt16("decoder/num_heads", 1);
  // The output projection is the embedding matrix itself, which is why decodeByHand() ends with
  // the embeddings as weights.
  writer.alias("decoder/projection/weight", "decoder/embeddings/weight");

  tiny.dir = testing::scratchDirectory("network");
  testing::ModelWriter::write(tiny.dir / "model.bin", writer.bytes());
  std::ofstream(tiny.dir / "tokenizer.json") << testing::tinyTokenizer();
  return tiny;
}

// Plain evaluation, row-major [rows x cols] tensors.
Tensor linear(const Tensor& x, int rows, const Tensor& w, const Tensor& b, int in, int out) {
  // Weights are stored one row per output, so output o uses w[o * in] onwards. An empty b means no
  // bias, as for the logits.
  Tensor y(rows * out);
  for (int r = 0; r < rows; ++r)
    for (int o = 0; o < out; ++o) {
      double sum = b.empty() ? 0 : b[o];
      for (int i = 0; i < in; ++i) sum += x[r * in + i] * w[o * in + i];
      y[r * out + o] = sum;
    }
  return y;
}

// The variance divides by the width, not the width less one, and 1e-5 is added under the root. A
// row of equal values therefore comes out as beta instead of dividing by zero.
Tensor norm(const Tensor& x, int rows, const Tensor& gamma, const Tensor& beta) {
  Tensor y(x.size());
  for (int r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (int i = 0; i < kWidth; ++i) mean += x[r * kWidth + i] / kWidth;
    for (int i = 0; i < kWidth; ++i) var += std::pow(x[r * kWidth + i] - mean, 2) / kWidth;
    for (int i = 0; i < kWidth; ++i)
      y[r * kWidth + i] = (x[r * kWidth + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i];
  }
  return y;
}

double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

// softmax(q k^T / 8) v over one head of 64; query i sees keys < visible(i).
Tensor attention(const Tensor& q, int nq, const Tensor& k, const Tensor& v, int nk, bool causal) {
  Tensor out(nq * kWidth, 0.0);
  for (int i = 0; i < nq; ++i) {
    // A causal query sees the keys up to its own position. With 5 queries and 5 keys, query 0 sees
    // 1 key and query 4 sees all 5; were there more keys than queries, the extra ones would count
    // as earlier positions.
    int visible = causal ? nk - nq + i + 1 : nk;
    std::vector<double> s(visible);
    double top = -1e300, total = 0;
    for (int j = 0; j < visible; ++j) {
      // 8 is the square root of the head width, 64, so this divisor is tied to kWidth.
      for (int c = 0; c < kWidth; ++c) s[j] += q[i * kWidth + c] * k[j * kWidth + c] / 8.0;
      top = std::max(top, s[j]);
    }
    // Taking the largest score off first makes the largest exponential 1, which rules out overflow
    // and a total of zero. Each score is replaced by its exponential while the total is summed.
    for (auto& x : s) total += (x = std::exp(x - top));
    for (int j = 0; j < visible; ++j)
      for (int c = 0; c < kWidth; ++c) out[i * kWidth + c] += s[j] / total * v[j * kWidth + c];
  }
  return out;
}

// Cuts one projection out of a fused row: with 3 parts, part 1 is columns 64 to 127, the keys.
Tensor columns(const Tensor& fused, int rows, int part, int parts) {
  Tensor out(rows * kWidth);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kWidth; ++c) out[r * kWidth + c] = fused[r * parts * kWidth + part * kWidth + c];
  return out;
}

// The residual connection: blocks add their output to x, so y needs at least as many elements as
// x.
void addInto(Tensor& x, const Tensor& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Normalises a copy, widens it to 256, applies GELU, narrows it to 64 and adds the result to the x
// that was not normalised. The map is not const because operator[] would insert an empty tensor
// for an unknown name, so names must match those in writeTiny().
void feedForward(std::map<std::string, Tensor>& w, const std::string& p, Tensor& x, int rows) {
  auto h = linear(norm(x, rows, w[p + "/layer_norm/gamma"], w[p + "/layer_norm/beta"]), rows, w[p + "/linear_0/weight"],
                  w[p + "/linear_0/bias"], kWidth, kFfn);
  for (auto& v : h) v = gelu(v);
  addInto(x, linear(h, rows, w[p + "/linear_1/weight"], w[p + "/linear_1/bias"], kFfn, kWidth));
}

// Expects an even number of frames and returns frames / 2 rows. The mel input is stored band by
// band, while the tensors computed here are stored position by position.
Tensor encodeByHand(std::map<std::string, Tensor>& w, const std::vector<float>& mel, int frames) {
  Tensor first(frames * kWidth);
  for (int t = 0; t < frames; ++t)
    for (int o = 0; o < kWidth; ++o) {
      double sum = w["encoder/conv1/bias"][o];
      for (int b = 0; b < kBands; ++b)
        for (int k = 0; k < 3; ++k) {
          // The kernel of 3 is centred on t, and frames outside the window count as zero: for t =
          // 0 and k = 0 the index is -1 and is skipped.
          int at = t + k - 1;
          if (at >= 0 && at < frames) sum += w["encoder/conv1/weight"][(o * kBands + b) * 3 + k] * mel[b * frames + at];
        }
      first[t * kWidth + o] = gelu(sum);
    }
  const int p = frames / 2;
  Tensor x(p * kWidth);
  for (int t = 0; t < p; ++t)
    for (int o = 0; o < kWidth; ++o) {
      double sum = w["encoder/conv2/bias"][o];
      for (int c = 0; c < kWidth; ++c)
        for (int k = 0; k < 3; ++k) {
          // A stride of two: output 1 reads frames 1, 2 and 3, and output 0 reads 0 and 1, as -1
          // is outside.
          int at = 2 * t + k - 1;
          if (at >= 0 && at < frames) sum += w["encoder/conv2/weight"][(o * kWidth + c) * 3 + k] * first[at * kWidth + c];
        }
      // Encodings are taken from row 0 on, so a short window uses the first rows of the table.
      x[t * kWidth + o] = gelu(sum) + w["encoder/position_encodings/encodings"][t * kWidth + o];
    }
  const std::string a = "encoder/layer_0/self_attention";
  auto qkv = linear(norm(x, p, w[a + "/layer_norm/gamma"], w[a + "/layer_norm/beta"]), p, w[a + "/linear_0/weight"],
                    w[a + "/linear_0/bias"], kWidth, 3 * kWidth);
  auto att = attention(columns(qkv, p, 0, 3), p, columns(qkv, p, 1, 3), columns(qkv, p, 2, 3), p, false);
  addInto(x, linear(att, p, w[a + "/linear_1/weight"], w[a + "/linear_1/bias"], kWidth, kWidth));
  feedForward(w, "encoder/layer_0/ffn", x, p);
  return norm(x, p, w["encoder/layer_norm/gamma"], w["encoder/layer_norm/beta"]);
}

// The logits after the last of `tokens`.
Tensor decodeByHand(std::map<std::string, Tensor>& w, const Tensor& encoded, int positions, const std::vector<int>& tokens) {
  // The whole sequence is evaluated afresh from position 0, with no cache, which makes it a
  // reference for the network's cached steps.
  const int n = static_cast<int>(tokens.size());
  Tensor x(n * kWidth);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < kWidth; ++c)
      x[i * kWidth + c] = w["decoder/embeddings/weight"][tokens[i] * kWidth + c] +
                          w["decoder/position_encodings/encodings"][i * kWidth + c];
  const std::string s = "decoder/layer_0/self_attention", a = "decoder/layer_0/attention";
  auto qkv = linear(norm(x, n, w[s + "/layer_norm/gamma"], w[s + "/layer_norm/beta"]), n, w[s + "/linear_0/weight"],
                    w[s + "/linear_0/bias"], kWidth, 3 * kWidth);
  // Causal, so a token's result does not depend on later tokens. Without this, one step at a time
  // and a prompt at once could not agree.
  auto att = attention(columns(qkv, n, 0, 3), n, columns(qkv, n, 1, 3), columns(qkv, n, 2, 3), n, true);
  addInto(x, linear(att, n, w[s + "/linear_1/weight"], w[s + "/linear_1/bias"], kWidth, kWidth));
  auto q = linear(norm(x, n, w[a + "/layer_norm/gamma"], w[a + "/layer_norm/beta"]), n, w[a + "/linear_0/weight"],
                  w[a + "/linear_0/bias"], kWidth, kWidth);
  // Keys and values come from the encoder's output, which encodeByHand() has already normalised at
  // its end, so no further normalisation is applied here.
  auto kv = linear(encoded, positions, w[a + "/linear_1/weight"], w[a + "/linear_1/bias"], kWidth, 2 * kWidth);
  att = attention(q, n, columns(kv, positions, 0, 2), columns(kv, positions, 1, 2), positions, false);
  addInto(x, linear(att, n, w[a + "/linear_2/weight"], w[a + "/linear_2/bias"], kWidth, kWidth));
  feedForward(w, "decoder/layer_0/ffn", x, n);
  Tensor last(x.end() - kWidth, x.end());
  // Each logit is the product of the normalised last row with one token's embedding; the empty
  // tensor stands for no bias.
  return linear(norm(last, 1, w["decoder/layer_norm/gamma"], w["decoder/layer_norm/beta"]), 1,
                w["decoder/embeddings/weight"], {}, kWidth, kVocabulary);
}

// The tolerance is absolute near zero and relative for large values: 0.002 at 0 and 0.01 at 4. got
// must hold at least want.size() floats.
void expectClose(const float* got, const Tensor& want, const std::string& what) {
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 2e-3 * (1 + std::fabs(want[i]))) << what << " [" << i << "]";
}

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny_ = writeTiny();
    model_ = Model::load(tiny_.dir);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // 4 bands of 8 frames, the longest window the model takes.
    mel_.resize(kBands * 2 * kAudio);
    for (auto& v : mel_) v = uniform(random);
  }
  void TearDown() override { std::filesystem::remove_all(tiny_.dir); }

  Tiny tiny_;
  std::shared_ptr<const Model> model_;
  std::vector<float> mel_;
};

TEST_F(NetworkTest, EncoderMatchesAPlainEvaluationForFullAndShortWindows) {
  Network network(model_);
  for (int frames : {2 * kAudio, 4, 2}) {
    std::vector<float> mel(kBands * frames);
    // Frames are stored band by band, so a shorter window is not a prefix of mel_: with 4 frames,
    // band 1 starts at 4 in the copy but at 8 in mel_.
    for (int b = 0; b < kBands; ++b)
      for (int t = 0; t < frames; ++t) mel[b * frames + t] = mel_[b * 2 * kAudio + t];
    network.encode(mel.data(), frames);
    ASSERT_EQ(network.positions(), frames / 2);
    expectClose(network.encoded().data(), encodeByHand(tiny_.w, mel, frames), "frames " + std::to_string(frames));
  }
  // An odd number of frames cannot be halved, and the 10 frames below would need 5 positions where
  // the model has 4.
  EXPECT_THROW(network.encode(mel_.data(), 3), std::invalid_argument);
  EXPECT_THROW(network.encode(mel_.data(), 2 * kAudio + 2), std::invalid_argument);
}

TEST_F(NetworkTest, DecoderMatchesAPlainEvaluationStepByStepAndAtOnce) {
  Network network(model_);
  network.encode(mel_.data(), 2 * kAudio);
  // Taken from the network itself, so differences in the encoder cannot show up as errors of the
  // decoder.
  Tensor encoded(network.encoded().begin(), network.encoded().end());
  const std::vector<int> tokens{9, 3, 0, 7, 7, 2};
  std::vector<float> logits(kVocabulary);
  // One token at a time through the cache.
  network.start(1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    network.step(std::span(tokens).subspan(i, 1), 1, logits.data());
    // The network gets only token i, while the reference gets tokens 0 to i; they agree only if
    // the cache carried the earlier ones.
    std::vector<int> prefix(tokens.begin(), tokens.begin() + i + 1);
    expectClose(logits.data(), decodeByHand(tiny_.w, encoded, kAudio, prefix), "step " + std::to_string(i));
  }
  EXPECT_EQ(network.length(), 6);
  // A prompt at once, then one more.
  network.start(1);
  // Five tokens go in but one row of logits comes out, for the last of them; the buffer has room
  // for no more.
  network.step(std::span(tokens).first(5), 5, logits.data());
  expectClose(logits.data(), decodeByHand(tiny_.w, encoded, kAudio, {9, 3, 0, 7, 7}), "prompt");
  network.step(std::span(tokens).subspan(5, 1), 1, logits.data());
  expectClose(logits.data(), decodeByHand(tiny_.w, encoded, kAudio, tokens), "after the prompt");
  // The context holds kText tokens.
  std::vector<int> more{1, 1};
  // 6 tokens are held already and these 2 fill the context of 8, so the next one must throw.
  network.step(more, 2, logits.data());
  EXPECT_THROW(network.step(std::span(more).first(1), 1, logits.data()), std::length_error);
}

TEST_F(NetworkTest, ReorderedHypothesesContinueFromTheirParents) {
  Network network(model_);
  network.encode(mel_.data(), 2 * kAudio);
  Tensor encoded(network.encoded().begin(), network.encoded().end());
  std::vector<float> logits(3 * kVocabulary);
  network.start(3);
  // Tokens are laid out one hypothesis after another, and the 2 passed to step() is the count for
  // each.
  std::vector<int> prompts{9, 1, 9, 2, 9, 3};  // three two-token prompts
  network.step(prompts, 2, logits.data());
  for (int h = 0; h < 3; ++h)
    expectClose(logits.data() + h * kVocabulary, decodeByHand(tiny_.w, encoded, kAudio, {9, h + 1}), "prompt");
  // Entry h names the hypothesis that h continues: 0 and 2 both take over (9, 3), 1 takes (9, 1),
  // and (9, 2) is dropped. Copying in place in order would fail here, since slot 0 is overwritten
  // before slot 1 has read it.
  std::vector<int> parents{2, 0, 2};
  network.reorder(parents);
  std::vector<int> next{4, 5, 6};
  network.step(next, 1, logits.data());
  // Token 4 follows parent 2, whose prompt was (9, 3), so the full sequence is 9, 3, 4.
  expectClose(logits.data(), decodeByHand(tiny_.w, encoded, kAudio, {9, 3, 4}), "hypothesis 0");
  expectClose(logits.data() + kVocabulary, decodeByHand(tiny_.w, encoded, kAudio, {9, 1, 5}), "hypothesis 1");
  expectClose(logits.data() + 2 * kVocabulary, decodeByHand(tiny_.w, encoded, kAudio, {9, 3, 6}), "hypothesis 2");
}

TEST_F(NetworkTest, TheModelReadsItsShapeAndSpecialTokens) {
  const auto& dims = model_->dimensions();
  EXPECT_EQ(dims.width, kWidth);
  EXPECT_EQ(dims.heads, 1);
  EXPECT_EQ(dims.melBands, kBands);
  EXPECT_EQ(dims.audioPositions, kAudio);
  EXPECT_EQ(dims.textPositions, kText);
  EXPECT_EQ(dims.vocabulary, kVocabulary);
  // These ids come from tinyTokenizer(). Timestamps are expected to begin at 16, one past
  // notimestamps at 15.
  EXPECT_EQ(model_->specials().endOfText, 8);
  EXPECT_EQ(model_->specials().noSpeech, 14);
  EXPECT_EQ(model_->specials().timestampBegin, 16);
  // Kept in half precision unless asked otherwise: the same figures either way.
  auto wide = Model::load(tiny_.dir, LoadOptions{.halfPrecision = false});
  // Four bytes for each weight instead of two, so the total doubles exactly.
  EXPECT_EQ(wide->weightBytes(), 2 * model_->weightBytes());
  Network a(model_), b(wide);
  a.encode(mel_.data(), 2 * kAudio);
  b.encode(mel_.data(), 2 * kAudio);
  // Both networks hold the same weight values, but their arithmetic may round differently, hence a
  // tolerance and not equality.
  for (std::size_t i = 0; i < a.encoded().size(); ++i) EXPECT_NEAR(a.encoded()[i], b.encoded()[i], 1e-4);
}

}  // namespace
}  // namespace ostrel::backends::whisper
