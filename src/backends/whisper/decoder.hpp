// Transcribes one utterance of 16 kHz mono audio with a shared model: the
// engine's public face. Knows nothing of sessions or tracks: audio in, text
// and the figures that judge it out.
//
// Each Decoder owns its working memory and runs on the thread that calls
// transcribe(), one call at a time; decoders on different threads share
// the model without any lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backends/whisper/mel.hpp"
#include "backends/whisper/model.hpp"
#include "backends/whisper/network.hpp"

namespace ostrel::backends::whisper {

struct TranscribeOptions {
  // Language code and task for a multilingual model (an English-only model
  // ignores both).
  std::string language = "en";
  bool translate = false;
  // 1: greedy; up to 5: beam search at temperature 0.
  int beamSize = 1;
  // Tried in turn while a result is too repetitive or too unlikely; above 0
  // the best of `bestOf` samples is kept.
  std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  int bestOf = 5;
  float compressionRatioThreshold = 2.4f;
  float logProbThreshold = -1.0f;
  float noSpeechThreshold = 0.6f;
  // Forbid a blank or the end as the first token.
  bool suppressBlank = true;
  // Earlier text or vocabulary to condition on; empty for none.
  std::string prompt;
  // Encoder positions (20 ms each) beyond the audio's own; negative: the
  // full 30 s window whatever the audio's length. A first result over the
  // cut window that the repetition or log-probability guard rejects is
  // decoded again over the full window.
  int windowMargin = -1;
  // New tokens at most (the context allows about half of its 448).
  int maxTokens = 224;
  // Seeds the sampling at temperatures above 0.
  std::uint64_t seed = 0;
};

struct Transcript {
  std::string text;         // as decoded, usually with a leading space
  std::vector<int> tokens;  // the text's tokens, without the prompt or the end
  // Probability that the window holds no speech, from the first position.
  float noSpeechProb = 0;
  // Mean log-probability per token, the end included.
  float avgLogProb = 0;
  // The text's length over its zlib-compressed length: high when repetitive.
  float compressionRatio = 0;
  // The temperature of the result kept.
  float temperature = 0;
  int encoderPositions = 0;
};

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const Model> model);

  // Audio past the first 30 s is not transcribed.
  Transcript transcribe(std::span<const float> samples, const TranscribeOptions& options = {});

  // The parts, for tests and benchmarks.
  Network& network() { return network_; }
  // The prompt tokens transcribe() starts from, and the index of the
  // start-of-transcript token in it.
  std::vector<int> prompt(const TranscribeOptions& options, std::size_t& startIndex) const;

 private:
  struct Attempt {
    std::vector<int> tokens;
    double logProb = 0;
  };
  void encode(std::span<const float> samples, int windowMargin);
  Attempt search(const std::vector<int>& prompt, std::size_t startIndex, float temperature,
                 const TranscribeOptions& options, float& noSpeechProb);
  Attempt greedyOrSample(const std::vector<int>& prompt, float temperature, int hypotheses,
                         const TranscribeOptions& options);
  Attempt beam(const std::vector<int>& prompt, const TranscribeOptions& options);
  void restrict(float* logits, bool first, const TranscribeOptions& options) const;
  int newTokens(const std::vector<int>& prompt, const TranscribeOptions& options) const;

  std::shared_ptr<const Model> model_;
  Network network_;
  MelSpectrogram mel_;
  std::vector<float> logits_;
  std::vector<float> window_;
  std::uint64_t random_ = 0;
};

// len(text) / len(zlib(text)), as the fallback judges repetition.
float compressionRatio(const std::string& text);

}  // namespace ostrel::backends::whisper
