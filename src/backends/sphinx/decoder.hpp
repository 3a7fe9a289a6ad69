// One PocketSphinx decoder over one stream: feed 16-bit samples, watch the
// voice-activity state, read hypotheses and word times. Made by a
// SharedModel over its language model; used by one thread at a time, and
// only under the model's decoding lock (decoders of one model share its
// language model, whose scoring cache is not thread-safe).
//
// Frame numbers count the decoder's 10 ms frames from the start of the
// stream, across utterances.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backends/sphinx/handles.hpp"
#include "backends/sphinx/vocabulary.hpp"
#include "platform/status.hpp"


namespace ostrel::platform::sphinx {

// Decoder arguments beyond the model's paths, as "-name" and value pairs. An
// argument the model's feat.params also sets is overridden by the model.
struct DecoderOptions {
  std::vector<std::pair<std::string, std::string>> args;
  // The words the decoder can recognise: the language model's most probable
  // ones, this many (0: all it knows). Each decoder's memory grows with it.
  std::size_t vocabulary = 0;

  // Settings chosen by measurement (bench/bench_speech.cpp). Both end an
  // utterance after 0.3 s of silence instead of 0.5 s: finals come sooner at
  // no cost in accuracy; both recognise the language model's 50,000 most
  // probable words.
  //
  // Latency first: the tree search with at most 2000 active HMMs and 10
  // word ends per frame, then at the utterance's end a best-path search of
  // its word lattice for the final. The narrow search costs about a quarter
  // less CPU than 3000 HMMs and no word limit, and the best path makes up
  // for its errors and more (7.4% against 8.5% WER on the flite set); the
  // final comes within milliseconds of the utterance's end.
  static DecoderOptions fast();
  // Accuracy first: the library's full search (tree, flat and lattice
  // passes). About a third fewer word errors than fast(), for about 0.14 of
  // a core and a final some 0.1 s later (the flat pass runs at the end).
  static DecoderOptions accurate();
};

struct Word {
  std::string text;
  int startFrame = 0;
  int endFrame = 0;  // inclusive
};

class Decoder {
 public:
  // Silences the library's own logging for the whole process: the program
  // writes nothing to standard error. Called before any decoder is made.
  static void silenceLibraryLog();

  // A decoder configured by `args` ("-name" and value pairs: the model's
  // paths and the options) that searches `languageModel`, which it shares.
  // Ready for a stream.
  //
  // With a vocabulary, the decoder also knows its words: those the
  // dictionary lacks by their pronunciations (a pronunciation in phones the
  // acoustic model lacks is left out), and all of them by a language model
  // of their own, interpolated with the shared one so that each weighs at
  // least its given probability. The shared language model is never
  // changed: such a decoder is for one analysis only and is never handed
  // back for another (its dictionary keeps the words). `logMath`: the log
  // tables the shared language model was read with, which the vocabulary's
  // model must share; the vocabulary is left out without them.
  //
  // `decoding`: the lock of the decoders sharing `languageModel`, taken
  // only for the steps that touch it, so that the decoders already running
  // go on decoding while this one is loaded; null when the caller holds it.
  static std::variant<std::unique_ptr<Decoder>, Error> open(const std::vector<std::string>& args,
                                                            ngram_model_s* languageModel,
                                                            const Vocabulary* vocabulary = nullptr,
                                                            logmath_s* logMath = nullptr,
                                                            std::mutex* decoding = nullptr);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  int sampleRate() const { return sampleRate_; }
  int samplesPerFrame() const { return sampleRate_ / frameRate_; }

  // Ready for a new stream as if just loaded: the voice-activity state and
  // frame count start over and the live cepstral mean goes back to its
  // loaded value, so one session's audio does not steer the next's.
  bool restart();
  // Starting an utterance remembers the live cepstral mean (the running
  // estimate of the channel that every frame is normalised by), which the
  // utterance's end updates from what it heard.
  bool startUtterance();
  bool endUtterance();
  // After endUtterance(): the live cepstral mean goes back to what it was
  // before the utterance, as if it had not been heard. For sound that was
  // not the speaker's: a faint echo that set the mean would garble the
  // speaker's next sentence.
  void forgetUtterance();
  // The live cepstral mean now (for tests and benchmarks).
  std::vector<float> cepstralMean();
  bool process(const std::int16_t* samples, std::size_t count);
  // Whether the dictionary has `word` (for tests and benchmarks).
  bool knows(const std::string& word);
  // Whether the voice-activity detector is inside speech now.
  bool inSpeech();
  // The best hypothesis of the utterance so far (or the final one after
  // endUtterance()), words separated by single spaces.
  std::string hypothesis();
  // The hypothesis's words with their frames, silences and noises left out.
  std::vector<Word> words();

 private:
  struct Mean;
  struct Result {
    std::string text;
    std::vector<Word> words;
  };
  Decoder(DecoderHandle decoder, ConfigHandle config);
  std::string searchHypothesis();
  std::vector<Word> searchWords();

  DecoderHandle decoder_;
  ConfigHandle config_;
  std::unique_ptr<Mean> loadedMean_;
  std::unique_ptr<Mean> utteranceMean_;  // as the current utterance began
  bool inUtterance_ = false;
  // The ended utterance's final, read once: every reading of the library's
  // searches the utterance's word lattice anew.
  std::optional<Result> final_;
  int sampleRate_ = 16000;
  int frameRate_ = 100;
};

}  // namespace ostrel::platform::sphinx
