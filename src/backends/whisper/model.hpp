// A Whisper model loaded from its directory (model.bin, tokenizer.json,
// config.json): the network's weights, its shape, its special tokens and the
// tokens it must never produce.
//
// Loaded once per process and path (Model::shared) and then only read: every
// decoder of every thread shares one, without a lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backends/whisper/kernels.hpp"
#include "backends/whisper/model_file.hpp"
#include "backends/whisper/tokenizer.hpp"

namespace ostrel::backends::whisper {

struct Norm {
  std::vector<float> gamma, beta;
};

struct Linear {
  Matrix weight;
  std::vector<float> bias;  // empty when the layer has none
};

struct EncoderLayer {
  Norm attentionNorm;
  Linear qkv;       // fused query, key and value rows
  Linear attentionOut;
  Norm ffnNorm;
  Linear ffnIn, ffnOut;
};

struct DecoderLayer {
  Norm selfNorm;
  Linear selfQkv;
  Linear selfOut;
  Norm crossNorm;
  Linear crossQuery;
  Linear crossKeyValue;  // applied to the encoder's output, once per utterance
  Linear crossOut;
  Norm ffnNorm;
  Linear ffnIn, ffnOut;
};

struct Dimensions {
  int width = 0;  // d_model
  int heads = 0;
  int melBands = 0;
  int audioPositions = 0;  // encoder positions of a full 30 s window
  int textPositions = 0;   // the decoder's context
  int vocabulary = 0;
};

// The special tokens, by what they do.
struct SpecialTokens {
  int endOfText = 0;
  int startOfTranscript = 0;
  int translate = 0;
  int transcribe = 0;
  int startOfLm = 0;
  int startOfPrevious = 0;
  int noSpeech = 0;
  int noTimestamps = 0;
  int timestampBegin = 0;
  int blank = 0;  // " "
};

struct LoadOptions {
  // Keep the weights in half precision as the file stores them (they are
  // widened where computed), or widen them all at load.
  bool halfPrecision = true;
};

class Model {
 public:
  // Loads a model directory; throws ModelError with the reason.
  static std::shared_ptr<const Model> load(const std::filesystem::path& directory, LoadOptions options = {});
  // The process's one copy of the model at `directory` (by its canonical
  // path and options), loaded by the first caller and kept while anyone
  // holds it.
  static std::shared_ptr<const Model> shared(const std::filesystem::path& directory, LoadOptions options = {});

  const Dimensions& dimensions() const { return dimensions_; }
  const SpecialTokens& specials() const { return specials_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  bool multilingual() const { return multilingual_; }
  // The token of a language code ("en"); -1 when the model has none.
  int languageToken(const std::string& code) const;
  // What the model must never produce (the non-speech symbols and the
  // special tokens that only a prompt may hold), and what it must not start
  // with.
  const std::vector<int>& suppressed() const { return suppressed_; }
  // Bytes of weights held in memory.
  std::size_t weightBytes() const;

  Matrix conv1, conv2;  // [width, bands * 3] and [width, width * 3]
  std::vector<float> conv1Bias, conv2Bias;
  std::vector<float> audioPositions;  // [audioPositions, width]
  std::vector<EncoderLayer> encoder;
  Norm encoderNorm;
  Matrix embedding;                  // [vocabulary, width], also the output projection
  std::vector<float> textPositions;  // [textPositions, width]
  std::vector<DecoderLayer> decoder;
  Norm decoderNorm;

 private:
  Dimensions dimensions_;
  SpecialTokens specials_;
  Tokenizer tokenizer_;
  bool multilingual_ = false;
  std::vector<int> suppressed_;
};

}  // namespace ostrel::backends::whisper
