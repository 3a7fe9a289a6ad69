// One decoder's run of the network: the encoder over a window of log-mel
// frames, then the text decoder a few tokens at a time for one or more
// hypotheses, with its key/value caches and the cross-attention keys and
// values of the window, computed once per utterance.
//
// Owns all working memory (grown to the largest utterance seen, then
// reused: a step allocates nothing once warm). One thread at a time; the
// model it reads is shared.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "backends/whisper/model.hpp"

namespace ostrel::backends::whisper {

void* mapPages(std::size_t bytes);
void unmapPages(void* at, std::size_t bytes);

// Memory straight from the kernel, given back to it when freed, whose
// elements start as whatever the fresh pages hold (zeros) without being
// written: the encoder's scratch of tens of megabytes is needed for one
// window at a time, and the C library's heap would keep it resident between
// utterances; a key/value cache's rows past the tokens decoded are never
// touched, so they cost nothing.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t count) { return static_cast<T*>(mapPages(count * sizeof(T))); }
  void deallocate(T* at, std::size_t count) { unmapPages(at, count * sizeof(T)); }
  template <typename U>
  void construct(U* at) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};
template <typename T>
using PageVector = std::vector<T, PageAllocator<T>>;

class Network {
 public:
  explicit Network(std::shared_ptr<const Model> model);

  const Model& model() const { return *model_; }

  // Encodes `frames` mel frames (band b of frame t at mel[b * frames + t];
  // frames even and at most twice the model's audio positions) into
  // frames / 2 positions.
  void encode(const float* mel, int frames);
  int positions() const { return positions_; }
  // The encoder's output, positions() rows of the model's width.
  const std::vector<float>& encoded() const { return encoded_; }

  // Starts `hypotheses` empty token sequences over the encoded window.
  void start(int hypotheses);
  // Appends `count` tokens to every hypothesis (tokens[h * count + i]) and
  // writes each hypothesis's logits after its last token to
  // logits[h * vocabulary]. Throws std::length_error past the context.
  void step(std::span<const int> tokens, int count, float* logits);
  // Hypothesis h continues from what hypothesis parents[h] held.
  void reorder(std::span<const int> parents);
  // Tokens each hypothesis holds.
  int length() const { return length_; }

 private:
  void attend(const float* queries, int ldq, const float* keys, const float* values, int ldkv, int queryCount,
              int keyCount, int causalFrom, float* out);
  struct EncoderScratch {
    PageVector<float> x, normed, wide, attended, columns;
  };
  void encoderLayer(const EncoderLayer& layer, EncoderScratch& scratch);
  float* cache(int layer, int hypothesis, bool values);

  std::shared_ptr<const Model> model_;
  int width_;
  int heads_;
  int positions_ = 0;
  int hypotheses_ = 0;
  int length_ = 0;
  std::vector<float> encoded_;
  std::vector<PageVector<float>> crossKeyValues_;  // per layer, [positions, 2 * width]
  PageVector<float> selfCache_;                    // [layer][hypothesis][key|value][context][width]
  std::vector<float> reordered_;
  // Scratch of the decoding steps (a few rows each).
  std::vector<float> x_, normed_, wide_, attended_, scores_, weights_;
};

}  // namespace ostrel::backends::whisper
