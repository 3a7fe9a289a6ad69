// Owners of the recogniser's C handles: each is released exactly once, by
// the library's own release function, when its owner goes.
#pragma once

#include <memory>

struct ps_decoder_s;
struct cmd_ln_s;
struct ngram_model_s;
struct logmath_s;

namespace ostrel::platform::sphinx {

struct DecoderRelease {
  void operator()(ps_decoder_s* d) const;
};
struct ConfigRelease {
  void operator()(cmd_ln_s* c) const;
};
struct LanguageModelRelease {
  void operator()(ngram_model_s* m) const;
};

struct LogMathRelease {
  void operator()(logmath_s* l) const;
};

using DecoderHandle = std::unique_ptr<ps_decoder_s, DecoderRelease>;
using ConfigHandle = std::unique_ptr<cmd_ln_s, ConfigRelease>;
using LanguageModelHandle = std::unique_ptr<ngram_model_s, LanguageModelRelease>;
// A language model neither retains nor frees the log tables it was read
// with: they must outlive it.
using LogMathHandle = std::unique_ptr<logmath_s, LogMathRelease>;

}  // namespace ostrel::platform::sphinx
