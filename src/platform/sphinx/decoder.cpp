/*
 * Runs PocketSphinx over 16-bit samples and turns its results into plain text and timed words.
 * open() builds the library's configuration from the model paths and options, then starts the
 * stream and a first utterance, so process() can follow at once. After endUtterance(),
 * startUtterance() must come before more samples. The decoder and its configuration live and die
 * with the Decoder object.
 */
#include "platform/sphinx/decoder.hpp"

#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace ostrel::platform::sphinx {

namespace {

constexpr std::int64_t kModelLoad = 6001;

bool isFiller(const char* word) {
  // Silence, sentence marks and noise words: "<sil>", "<s>", "</s>",
  // "[NOISE]", "++BREATH++".
  return word[0] == '<' || word[0] == '[' || word[0] == '+';
}

// "for(3)" names the third pronunciation of "for".
std::string baseWord(const char* word) {
  std::string w(word);
  auto paren = w.find('(');
  // A parenthesis in first place is the word itself, not a pronunciation mark: "(" stays whole,
  // while "for(3)" is cut to "for".
  return paren == std::string::npos || paren == 0 ? w : w.substr(0, paren);
}

}  // namespace

// Trades accuracy for speed: no second flat-lexicon pass, no best-path search of the lattice, and
// at most 3000 HMMs evaluated per frame.
DecoderOptions DecoderOptions::fast() {
  return DecoderOptions{{{"-fwdflat", "no"},
                         {"-bestpath", "no"},
                         {"-maxhmmpf", "3000"},
                         {"-vad_postspeech", "30"}}};
}

DecoderOptions DecoderOptions::accurate() { return DecoderOptions{{{"-vad_postspeech", "30"}}}; }

void Decoder::silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

std::variant<std::unique_ptr<Decoder>, Error> Decoder::open(const ModelFiles& model,
                                                            const DecoderOptions& options) {
  silenceLibraryLog();
  std::vector<std::string> args = {"-hmm",  model.acoustic.string(),      "-lm",
                                   model.languageModel.string(), "-dict", model.dictionary.string()};
  for (const auto& [name, value] : options.args) {
    args.push_back(name);
    args.push_back(value);
  }
  // Pointers are taken only once `args` is complete; a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), int32(argv.size()), argv.data(), TRUE);
  if (!config) {
    return Error{kDomain, kModelLoad, "The speech decoder does not accept its settings"};
  }
  ps_decoder_t* decoder = ps_init(config);
  if (!decoder) {
    cmd_ln_free_r(config);
    return Error{kDomain, kModelLoad,
                 "The speech model at " + model.acoustic.parent_path().string() +
                     " could not be loaded"};
  }
  // From here the Decoder owns both handles, so the error return below frees them through its
  // destructor.
  auto d = std::unique_ptr<Decoder>(new Decoder(decoder, config));
  if (ps_start_stream(decoder) < 0 || !d->startUtterance()) {
    return Error{kDomain, kModelLoad, "The speech decoder could not start"};
  }
  return d;
}

Decoder::Decoder(ps_decoder_s* decoder, cmd_ln_s* config) : decoder_(decoder), config_(config) {
  sampleRate_ = int(cmd_ln_float32_r(config_, "-samprate"));
  frameRate_ = int(cmd_ln_int32_r(config_, "-frate"));
  // Keeps a whole number of samples per frame: 16000 / 100 gives 160. At 11025 / 100 a remainder
  // of 25 is left, so both fields take the defaults.
  if (sampleRate_ <= 0 || frameRate_ <= 0 || sampleRate_ % frameRate_ != 0) {
    sampleRate_ = 16000;
    frameRate_ = 100;
  }
}

Decoder::~Decoder() {
  ps_free(decoder_);
  cmd_ln_free_r(config_);
}

bool Decoder::startUtterance() { return ps_start_utt(decoder_) >= 0; }

bool Decoder::endUtterance() { return ps_end_utt(decoder_) >= 0; }

bool Decoder::process(const std::int16_t* samples, std::size_t count) {
  return ps_process_raw(decoder_, samples, count, FALSE, FALSE) >= 0;
}

bool Decoder::inSpeech() { return ps_get_in_speech(decoder_) != 0; }

std::string Decoder::hypothesis() {
  const char* hyp = ps_get_hyp(decoder_, nullptr);
  return hyp ? hyp : "";
}

std::vector<Word> Decoder::words() {
  std::vector<Word> out;
  // ps_seg_next() frees the iterator when it runs out, so leaving this loop early would leak it.
  for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (!word || isFiller(word)) continue;
    Word w{baseWord(word), 0, 0};
    ps_seg_frames(seg, &w.startFrame, &w.endFrame);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace ostrel::platform::sphinx
