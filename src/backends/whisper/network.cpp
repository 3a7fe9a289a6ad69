/*
 * Runs an encoder-decoder transformer over plain float buffers. encode() turns mel frames into
 * encoded positions and prepares each decoder layer's cross-attention keys and values; start()
 * empties the self-attention cache; step() appends tokens to that cache and writes logits;
 * reorder() moves cached rows between hypotheses. The calls depend on each other in that order,
 * since step() reads what the last encode() and start() left behind. Encoder and decoder share
 * attend(), which differs between them only in strides and in the causal mask.
 */
#include "backends/whisper/network.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ostrel::backends::whisper {

// mmap refuses a length of zero, so an empty request still maps one byte's page; unmapPages() has
// to apply the same rule. Failure becomes bad_alloc, as containers expect of an allocator.
void* mapPages(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return at;
}

void unmapPages(void* at, std::size_t bytes) { munmap(at, bytes == 0 ? 1 : bytes); }

namespace {

// attend() gives each head 64 columns of a row, so it relies on the width being heads_ * 64: a
// width of 384 needs 6 heads.
constexpr int kHeadWidth = 64;
// Encoder attention runs over this many queries at a time, so its scores
// take a block of the window's rows rather than all of them.
constexpr int kQueryBlock = 256;

void addInto(float* to, const float* from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) to[i] += from[i];
}

// The buffer only grows, and old contents may remain in it, so callers must write before they
// read. Growing can move the storage, which invalidates pointers taken from the same buffer
// earlier.
template <typename Vector>
auto* grown(Vector& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

}  // namespace

Network::Network(std::shared_ptr<const Model> model)
    : model_(std::move(model)), width_(model_->dimensions().width), heads_(model_->dimensions().heads) {
  crossKeyValues_.resize(model_->decoder.size());
}

// Planes run by layer, then hypothesis, then keys before values. With 5 hypotheses, the values of
// layer 2, hypothesis 3 are plane (2 * 5 + 3) * 2 + 1 = 27. The layout depends on hypotheses_, so
// start() must have sized the cache.
float* Network::cache(int layer, int hypothesis, bool values) {
  const std::size_t plane = static_cast<std::size_t>(model_->dimensions().textPositions) * width_;
  return selfCache_.data() + ((static_cast<std::size_t>(layer) * hypotheses_ + hypothesis) * 2 + (values ? 1 : 0)) * plane;
}

// out[queryCount x width] = softmax(q k^T / 8) v for every head; query i sees
// keys 0..causalFrom+i (all of them when causalFrom < 0).
void Network::attend(const float* queries, int ldq, const float* keys, const float* values, int ldkv, int queryCount,
                     int keyCount, int causalFrom, float* out) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadWidth));
  float* scores = grown(scores_, static_cast<std::size_t>(queryCount) * keyCount);
  for (int h = 0; h < heads_; ++h) {
    // Head h owns columns 64h to 64h + 63 of queries, keys, values and output alike. The strides
    // let the inputs lie interleaved in one wider row.
    const int column = h * kHeadWidth;
    productTransposed(queryCount, keyCount, kHeadWidth, scale, queries + column, ldq, keys + column, ldkv, scores,
                      keyCount);
    if (causalFrom >= 0) {
      for (int i = 0; i < queryCount; ++i) {
        // With causalFrom 4, query 1 sees keys 0 to 5, so visible is 6 and the later scores become
        // -infinity, which softmax turns into weight 0.
        int visible = causalFrom + i + 1;
        float* row = scores + static_cast<std::size_t>(i) * keyCount;
        std::fill(row + std::min(visible, keyCount), row + keyCount, -INFINITY);
      }
    }
    softmaxRows(scores, queryCount, keyCount, keyCount);
    product(queryCount, kHeadWidth, keyCount, scores, keyCount, values + column, ldkv, out + column, width_);
  }
}

// Updates scratch.x in place with two residual additions, first attention and then the
// feed-forward part; each works on a normalised copy, so x itself is changed only by the
// additions.
void Network::encoderLayer(const EncoderLayer& layer, EncoderScratch& scratch) {
  const int d = width_;
  const int p = positions_;
  float* x = scratch.x.data();
  float* normed = grown(scratch.normed, std::size_t(p) * d);
  layerNorm(x, p, d, layer.attentionNorm.gamma.data(), layer.attentionNorm.beta.data(), normed);
  // Each row holds query, key and value side by side, 3 * d wide. The buffer is taken at 4 * d
  // because the feed-forward part reuses it below, once attention no longer needs these rows.
  float* qkv = grown(scratch.wide, std::size_t(p) * 4 * d);
  linear(normed, p, layer.qkv.weight, layer.qkv.bias.data(), qkv, weights_);
  float* attended = grown(scratch.attended, std::size_t(p) * d);
  // Only the queries advance; every block sees the keys and values of the whole window. 1500
  // positions make five blocks of 256 and a last one of 220.
  for (int first = 0; first < p; first += kQueryBlock) {
    int count = std::min(kQueryBlock, p - first);
    attend(qkv + std::size_t(first) * 3 * d, 3 * d, qkv + d, qkv + 2 * d, 3 * d, count, p, -1,
           attended + std::size_t(first) * d);
  }
  linear(attended, p, layer.attentionOut.weight, layer.attentionOut.bias.data(), normed, weights_);
  addInto(x, normed, std::size_t(p) * d);
  layerNorm(x, p, d, layer.ffnNorm.gamma.data(), layer.ffnNorm.beta.data(), normed);
  float* hidden = scratch.wide.data();
  linear(normed, p, layer.ffnIn.weight, layer.ffnIn.bias.data(), hidden, weights_);
  gelu(hidden, std::size_t(p) * 4 * d);
  linear(hidden, p, layer.ffnOut.weight, layer.ffnOut.bias.data(), normed, weights_);
  addInto(x, normed, std::size_t(p) * d);
}

void Network::encode(const float* mel, int frames) {
  const auto& dims = model_->dimensions();
  // The second convolution halves the frames, and each resulting position adds its own row of
  // audioPositions, so more than two frames per row would read past that table.
  if (frames <= 0 || frames % 2 != 0 || frames > 2 * dims.audioPositions)
    throw std::invalid_argument("the encoder takes an even number of frames up to two per position");
  const int d = width_;
  const int bands = dims.melBands;
  // Working memory of the window's size, returned when the window is
  // encoded: two decoders' windows would otherwise stay resident between
  // utterances.
  EncoderScratch scratch;
  // The first convolution as a product: each frame's three-frame
  // neighbourhood of every band is one row (zeros beyond the edges).
  float* columns = grown(scratch.columns, std::max(std::size_t(frames) * bands, std::size_t(frames / 2) * d) * 3);
  for (int t = 0; t < frames; ++t) {
    float* row = columns + std::size_t(t) * bands * 3;
    for (int b = 0; b < bands; ++b) {
      for (int k = 0; k < 3; ++k) {
        int at = t + k - 1;
        // The mel is stored band by band but the rows go frame by frame: band b's frames t - 1, t
        // and t + 1 land at b * 3 onwards.
        row[b * 3 + k] = at >= 0 && at < frames ? mel[std::size_t(b) * frames + at] : 0.0f;
      }
    }
  }
  float* first = grown(scratch.attended, std::size_t(frames) * d);
  linear(columns, frames, model_->conv1, model_->conv1Bias.data(), first, weights_);
  gelu(first, std::size_t(frames) * d);
  // The second, with stride 2.
  positions_ = frames / 2;
  // Reuses columns, which was sized for the larger of the two inputs. Row t is centred on frame
  // 2t: row 0 takes a zero and frames 0 and 1, row 1 takes frames 1 to 3.
  for (int t = 0; t < positions_; ++t) {
    float* row = columns + std::size_t(t) * d * 3;
    for (int k = 0; k < 3; ++k) {
      int at = 2 * t + k - 1;
      for (int c = 0; c < d; ++c) row[c * 3 + k] = at >= 0 && at < frames ? first[std::size_t(at) * d + c] : 0.0f;
    }
  }
  float* x = grown(scratch.x, std::size_t(positions_) * d);
  linear(columns, positions_, model_->conv2, model_->conv2Bias.data(), x, weights_);
  gelu(x, std::size_t(positions_) * d);
  addInto(x, model_->audioPositions.data(), std::size_t(positions_) * d);
  for (const auto& layer : model_->encoder) encoderLayer(layer, scratch);
  encoded_.resize(std::size_t(positions_) * d);
  layerNorm(x, positions_, d, model_->encoderNorm.gamma.data(), model_->encoderNorm.beta.data(), encoded_.data());
  // These depend only on the window, so every step can reuse them. Keys and values share a row,
  // hence the stride of 2 * d in step().
  for (std::size_t i = 0; i < model_->decoder.size(); ++i) {
    const auto& kv = model_->decoder[i].crossKeyValue;
    crossKeyValues_[i].resize(std::size_t(positions_) * 2 * d);
    linear(encoded_.data(), positions_, kv.weight, kv.bias.data(), crossKeyValues_[i].data(), weights_);
  }
}

void Network::start(int hypotheses) {
  hypotheses_ = hypotheses;
  length_ = 0;
  // Sized to this search's hypotheses: a fallback's five would otherwise
  // stay resident for the greedy searches after it.
  const std::size_t size =
      model_->decoder.size() * hypotheses * 2 * std::size_t(model_->dimensions().textPositions) * width_;
  // Swapping with a fresh vector returns the old pages, which resize() would keep when shrinking.
  // At an unchanged size old rows stay, but none is read before step() overwrites it, because
  // length_ is 0.
  if (selfCache_.size() != size) PageVector<float>(size).swap(selfCache_);
}

void Network::step(std::span<const int> tokens, int count, float* logits) {
  const auto& dims = model_->dimensions();
  const int d = width_;
  const int m = hypotheses_ * count;
  if (count <= 0 || static_cast<int>(tokens.size()) != m) throw std::invalid_argument("one run of tokens per hypothesis");
  // This check and the token check come before any cache write, and length_ moves only at the end,
  // so a call they refuse leaves the sequences as they were.
  if (length_ + count > dims.textPositions) throw std::length_error("the decoder's context is full");
  float* x = grown(x_, std::size_t(m) * d);
  for (int j = 0; j < m; ++j) {
    int token = tokens[j];
    if (token < 0 || token >= dims.vocabulary) throw std::invalid_argument("a token outside the vocabulary");
    float* row = x + std::size_t(j) * d;
    const auto& e = model_->embedding;
    if (e.isHalf()) halfToFloat(e.half.data() + std::size_t(token) * d, row, d);
    else std::memcpy(row, e.full.data() + std::size_t(token) * d, d * sizeof(float));
    // j % count is the token's place within its own hypothesis's run: with length_ 10 and count 3,
    // row 4 is place 1 and takes position 11.
    addInto(row, model_->textPositions.data() + std::size_t(length_ + j % count) * d, d);
  }
  float* normed = grown(normed_, std::size_t(m) * d);
  float* wide = grown(wide_, std::size_t(m) * 4 * d);
  float* attended = grown(attended_, std::size_t(m) * d);
  for (std::size_t l = 0; l < model_->decoder.size(); ++l) {
    const auto& layer = model_->decoder[l];
    layerNorm(x, m, d, layer.selfNorm.gamma.data(), layer.selfNorm.beta.data(), normed);
    linear(normed, m, layer.selfQkv.weight, layer.selfQkv.bias.data(), wide, weights_);
    for (int h = 0; h < hypotheses_; ++h) {
      float* keys = cache(int(l), h, false);
      float* values = cache(int(l), h, true);
      // The new keys and values go into the cache before attend() runs, because each token also
      // attends to itself.
      for (int i = 0; i < count; ++i) {
        const float* row = wide + std::size_t(h * count + i) * 3 * d;
        std::memcpy(keys + std::size_t(length_ + i) * d, row + d, d * sizeof(float));
        std::memcpy(values + std::size_t(length_ + i) * d, row + 2 * d, d * sizeof(float));
      }
      attend(wide + std::size_t(h) * count * 3 * d, 3 * d, keys, values, d, count, length_ + count, length_,
             attended + std::size_t(h) * count * d);
    }
    linear(attended, m, layer.selfOut.weight, layer.selfOut.bias.data(), normed, weights_);
    addInto(x, normed, std::size_t(m) * d);

    layerNorm(x, m, d, layer.crossNorm.gamma.data(), layer.crossNorm.beta.data(), normed);
    linear(normed, m, layer.crossQuery.weight, layer.crossQuery.bias.data(), wide, weights_);
    const float* kv = crossKeyValues_[l].data();
    // All hypotheses look at the same window, so one call serves all m rows; self-attention needs
    // one call per hypothesis.
    attend(wide, d, kv, kv + d, 2 * d, m, positions_, -1, attended);
    linear(attended, m, layer.crossOut.weight, layer.crossOut.bias.data(), normed, weights_);
    addInto(x, normed, std::size_t(m) * d);

    layerNorm(x, m, d, layer.ffnNorm.gamma.data(), layer.ffnNorm.beta.data(), normed);
    linear(normed, m, layer.ffnIn.weight, layer.ffnIn.bias.data(), wide, weights_);
    gelu(wide, std::size_t(m) * 4 * d);
    linear(wide, m, layer.ffnOut.weight, layer.ffnOut.bias.data(), normed, weights_);
    addInto(x, normed, std::size_t(m) * d);
  }
  // Advanced only after the last layer, since every layer writes its new rows at the old length_.
  length_ += count;
  // Only each hypothesis's last token predicts the next.
  for (int h = 0; h < hypotheses_; ++h) {
    const float* last = x + std::size_t(h * count + count - 1) * d;
    layerNorm(last, 1, d, model_->decoderNorm.gamma.data(), model_->decoderNorm.beta.data(), normed + std::size_t(h) * d);
  }
  linear(normed, hypotheses_, model_->embedding, nullptr, logits, weights_);
}

void Network::reorder(std::span<const int> parents) {
  if (static_cast<int>(parents.size()) != hypotheses_) throw std::invalid_argument("one parent per hypothesis");
  const std::size_t plane = std::size_t(length_) * width_;
  for (std::size_t l = 0; l < model_->decoder.size(); ++l) {
    // Copies through a buffer because parents may cross or repeat: with parents {1, 0}, working in
    // place would overwrite hypothesis 0 before hypothesis 1 had read it. Only the length_ rows in
    // use are copied, packed tightly.
    float* copy = grown(reordered_, hypotheses_ * 2 * plane);
    for (int h = 0; h < hypotheses_; ++h) {
      std::memcpy(copy + (h * 2) * plane, cache(int(l), parents[h], false), plane * sizeof(float));
      std::memcpy(copy + (h * 2 + 1) * plane, cache(int(l), parents[h], true), plane * sizeof(float));
    }
    for (int h = 0; h < hypotheses_; ++h) {
      std::memcpy(cache(int(l), h, false), copy + (h * 2) * plane, plane * sizeof(float));
      std::memcpy(cache(int(l), h, true), copy + (h * 2 + 1) * plane, plane * sizeof(float));
    }
  }
}

}  // namespace ostrel::backends::whisper
