// A speech model loaded once for the process and shared by every decoder
// made over it: the language model is read once, and the pronunciation
// dictionary is cut to the words that language model knows (a word it does
// not know can never be recognised, yet would cost every decoder memory).
// Decoders handed back are kept idle and handed out again, ready for a new
// stream, so a new session does not load anything.
//
// Decoders of one model share its language model, whose scoring cache is
// written on every lookup: every call on them, their making included, runs
// under decoding(). Safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "backends/sphinx/decoder.hpp"
#include "backends/sphinx/handles.hpp"
#include "backends/sphinx/model_layout.hpp"
#include "platform/status.hpp"

namespace ostrel::platform::sphinx {

class SharedModel {
 public:
  // Reads the language model and cuts the dictionary; makes no decoder yet.
  static std::variant<std::shared_ptr<SharedModel>, Error> load(const ModelFiles& files,
                                                                const DecoderOptions& options);
  ~SharedModel();
  SharedModel(const SharedModel&) = delete;
  SharedModel& operator=(const SharedModel&) = delete;

  // An idle decoder made ready for a new stream, else a new one. Takes the
  // decoding lock itself.
  std::variant<std::unique_ptr<Decoder>, Error> takeDecoder();
  // Keeps `decoder` for the next takeDecoder().
  void giveBack(std::unique_ptr<Decoder> decoder);
  // A new decoder that also knows `vocabulary`, for one analysis: never
  // given back, but discarded. Takes the decoding lock itself, only for
  // what touches the shared language model: the loading of the acoustic
  // model, the dictionary and the vocabulary (most of the time) does not
  // hold up the decoders already running.
  std::variant<std::unique_ptr<Decoder>, Error> makeDecoder(const Vocabulary& vocabulary);
  // Frees a decoder made by makeDecoder() (its language model shares this
  // one's, whose reference count is not thread-safe: under the decoding
  // lock).
  void discard(std::unique_ptr<Decoder> decoder);

  std::mutex& decoding() { return decoding_; }
  // Words in the dictionary the decoders load, all pronunciations counted.
  std::size_t dictionaryEntries() const { return dictionaryEntries_; }
  std::size_t idleDecoders();

 private:
  SharedModel() = default;

  std::vector<std::string> args_;  // every decoder's settings
  ConfigHandle config_;            // the language model's reading of them
  LogMathHandle logMath_;          // the language model's log tables
  LanguageModelHandle languageModel_;
  int dictionaryFd_ = -1;  // the cut dictionary, in memory only
  std::size_t dictionaryEntries_ = 0;

  std::mutex decoding_;
  std::mutex idleMutex_;
  std::vector<std::unique_ptr<Decoder>> idle_;
};

}  // namespace ostrel::platform::sphinx
