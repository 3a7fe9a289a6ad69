#include "backends/sphinx/decoder.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

namespace ostrel::platform::sphinx {

namespace {

constexpr std::int64_t kModelLoad = 6001;

// The language model's 50,000 most probable words: each decoder about 12 MB
// smaller than with all its 72,500, at the same word error rate on both
// benchmark sets (bench_speech --vocabulary).
constexpr std::size_t kVocabulary = 50000;

bool isFiller(const char* word) {
  // Silence, sentence marks and noise words: "<sil>", "<s>", "</s>",
  // "[NOISE]", "++BREATH++".
  return word[0] == '<' || word[0] == '[' || word[0] == '+';
}

// "for(3)" names the third pronunciation of "for".
std::string baseWord(const char* word) {
  std::string w(word);
  auto paren = w.find('(');
  return paren == std::string::npos || paren == 0 ? w : w.substr(0, paren);
}

void learnWords(ps_decoder_t* decoder, const Vocabulary& vocabulary) {
  for (const Vocabulary::Word& w : vocabulary.words()) {
    if (char* known = ps_lookup_word(decoder, w.key.c_str())) {
      ckd_free(known);
      continue;
    }
    int added = 0;
    for (const std::string& phones : w.pronunciations) {
      const std::string name = added == 0 ? w.key : w.key + "(" + std::to_string(added + 1) + ")";
      // A phone the acoustic model lacks makes the library refuse it.
      if (ps_add_word(decoder, name.c_str(), phones.c_str(), FALSE) >= 0) ++added;
    }
  }
}

// A unigram model of the vocabulary; null when the library refuses it.
LanguageModelHandle vocabularyModel(cmd_ln_t* config, logmath_t* logMath, const Vocabulary& vocabulary) {
  const std::string text = vocabulary.languageModel();
  const int fd = ::memfd_create("vocabulary", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  bool written = true;
  for (std::size_t done = 0; done < text.size() && written;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    written = n > 0;
    if (written) done += std::size_t(n);
  }
  LanguageModelHandle own;
  if (written) {
    // Read as the shared model was: its log tables (a set's models must
    // share them) and the decoder's settings, so that the same -lw and -wip
    // apply to its scores.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own.reset(ngram_model_read(config, path.c_str(), NGRAM_ARPA, logMath));
  }
  ::close(fd);
  return own;
}

// The shared language model interpolated with the vocabulary's, weighted 1
// each: a word the vocabulary lacks scores exactly as in the shared model,
// and a word it has scores at least as its own probability. Null when the
// library refuses it.
LanguageModelHandle withVocabulary(cmd_ln_t* config, ngram_model_t* shared, ngram_model_t* own) {
  ngram_model_t* models[2] = {shared, own};
  char shared_name[] = "shared";
  char vocabulary_name[] = "vocabulary";
  char* names[2] = {shared_name, vocabulary_name};
  const float32 weights[2] = {1.0f, 1.0f};
  // The set keeps its own references to both.
  return LanguageModelHandle(ngram_model_set_init(config, models, names, weights, 2));
}

}  // namespace

DecoderOptions DecoderOptions::fast() {
  return DecoderOptions{{{"-fwdflat", "no"},
                         {"-bestpath", "yes"},
                         {"-maxhmmpf", "2000"},
                         {"-maxwpf", "10"},
                         {"-vad_postspeech", "30"}},
                        kVocabulary};
}

DecoderOptions DecoderOptions::accurate() {
  return DecoderOptions{{{"-vad_postspeech", "30"}}, kVocabulary};
}

void Decoder::silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

void DecoderRelease::operator()(ps_decoder_s* d) const { ps_free(d); }
void ConfigRelease::operator()(cmd_ln_s* c) const { cmd_ln_free_r(c); }
void LanguageModelRelease::operator()(ngram_model_s* m) const { ngram_model_free(m); }
void LogMathRelease::operator()(logmath_s* l) const { logmath_free(l); }

// How many frames the model's initial cepstral mean counts for. The library
// starts the live mean with a count of 0, so the first utterance it hears
// sets the mean entirely: when that is faint sound (the residual of a
// cancelled echo, a cough) the mean moves far (c0 from about 41 to 33) and
// the speaker's first real sentence comes out garbled. Weighted as 5 s of
// speech, the initial mean gives way over the first sentences instead; the
// library itself keeps about this many frames of history (CMN_WIN) later on.
constexpr int kPriorFrames = 500;

// The live cepstral mean: the mean, the running sums and their frame count.
struct Decoder::Mean {
  std::vector<mfcc_t> mean, sum;
  int32 frames = 0;

  static cmn_t* of(ps_decoder_t* d) {
    feat_t* feat = ps_get_feat(d);
    return feat ? feat->cmn_struct : nullptr;
  }
  void save(const cmn_t& c) {
    mean.assign(c.cmn_mean, c.cmn_mean + c.veclen);
    sum.assign(c.sum, c.sum + c.veclen);
    frames = c.nframe;
  }
  void restore(cmn_t& c) const {
    if (std::size_t(c.veclen) != mean.size()) return;
    std::memcpy(c.cmn_mean, mean.data(), mean.size() * sizeof(mfcc_t));
    std::memcpy(c.sum, sum.data(), sum.size() * sizeof(mfcc_t));
    c.nframe = frames;
  }
  // The mean as if it had been heard over `count` frames.
  void weigh(int32 count) {
    for (std::size_t i = 0; i < mean.size(); ++i) sum[i] = mean[i] * count;
    frames = count;
  }
};

std::variant<std::unique_ptr<Decoder>, Error> Decoder::open(const std::vector<std::string>& args,
                                                            ngram_model_s* languageModel,
                                                            const Vocabulary* vocabulary,
                                                            logmath_s* logMath, std::mutex* decoding) {
  // Declared first, released last: whatever refers to the shared language
  // model is made and, on a failure, freed while it is held.
  std::unique_lock<std::mutex> shared;
  silenceLibraryLog();
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  ConfigHandle config(cmd_ln_parse_r(nullptr, ps_args(), int32(argv.size()), argv.data(), TRUE));
  if (!config) {
    return Error{kDomain, kModelLoad, "The speech decoder does not accept its settings"};
  }
  DecoderHandle decoder(ps_init(config.get()));
  if (!decoder) {
    return Error{kDomain, kModelLoad, "The speech model could not be loaded"};
  }
  LanguageModelHandle own, set;
  if (vocabulary && logMath && !vocabulary->words().empty()) {
    // Before any search exists: adding a word to a decoder that has one
    // adds it to that search's language model too, the shared one included.
    learnWords(decoder.get(), *vocabulary);
    own = vocabularyModel(config.get(), logMath, *vocabulary);
    if (decoding) shared = std::unique_lock(*decoding);
    if (own) set = withVocabulary(config.get(), languageModel, own.get());
    if (!set) return Error{kDomain, kModelLoad, "The session's vocabulary could not be taken up"};
    languageModel = set.get();
  }
  if (decoding && !shared.owns_lock()) shared = std::unique_lock(*decoding);
  // The decoder takes its own reference to the language model.
  if (ps_set_lm(decoder.get(), "lm", languageModel) < 0 || ps_set_search(decoder.get(), "lm") < 0) {
    return Error{kDomain, kModelLoad, "The speech model's language model does not fit it"};
  }
  auto d = std::unique_ptr<Decoder>(new Decoder(std::move(decoder), std::move(config)));
  if (cmn_t* c = Mean::of(d->decoder_.get())) {
    d->loadedMean_->save(*c);
    d->loadedMean_->weigh(kPriorFrames);
  }
  if (!d->restart()) return Error{kDomain, kModelLoad, "The speech decoder could not start"};
  return d;
}

Decoder::Decoder(DecoderHandle decoder, ConfigHandle config)
    : decoder_(std::move(decoder)),
      config_(std::move(config)),
      loadedMean_(std::make_unique<Mean>()),
      utteranceMean_(std::make_unique<Mean>()) {
  sampleRate_ = int(cmd_ln_float32_r(config_.get(), "-samprate"));
  frameRate_ = int(cmd_ln_int32_r(config_.get(), "-frate"));
  if (sampleRate_ <= 0 || frameRate_ <= 0 || sampleRate_ % frameRate_ != 0) {
    sampleRate_ = 16000;
    frameRate_ = 100;
  }
}

Decoder::~Decoder() = default;

bool Decoder::restart() {
  if (inUtterance_ && !endUtterance()) return false;
  if (cmn_t* c = Mean::of(decoder_.get())) loadedMean_->restore(*c);
  return ps_start_stream(decoder_.get()) >= 0 && startUtterance();
}

bool Decoder::startUtterance() {
  final_.reset();
  inUtterance_ = ps_start_utt(decoder_.get()) >= 0;
  if (cmn_t* c = Mean::of(decoder_.get())) utteranceMean_->save(*c);
  return inUtterance_;
}

void Decoder::forgetUtterance() {
  if (inUtterance_) return;
  if (cmn_t* c = Mean::of(decoder_.get())) utteranceMean_->restore(*c);
}

std::vector<float> Decoder::cepstralMean() {
  std::vector<float> out;
  if (cmn_t* c = Mean::of(decoder_.get())) {
    for (int32 i = 0; i < c->veclen; ++i) out.push_back(MFCC2FLOAT(c->cmn_mean[i]));
  }
  return out;
}

// With the lattice pass on, the final is the best path through the
// utterance's word lattice. The first pass prunes word ends hard, and now
// and then leaves a lattice with no path from start to end: the library then
// has no hypothesis at all, and a clearly spoken sentence would vanish. The
// first pass's own best path, read just before the end, stands in for it.
// (A lattice whose best path holds only silence and noise is a real result:
// an empty text, not a failure.)
bool Decoder::endUtterance() {
  const bool was = inUtterance_;
  Result firstPass;
  if (was) firstPass = Result{searchHypothesis(), searchWords()};
  inUtterance_ = false;
  final_.reset();
  if (ps_end_utt(decoder_.get()) < 0) return false;
  const char* hyp = ps_get_hyp(decoder_.get(), nullptr);
  if (!hyp) {
    final_ = was ? std::move(firstPass) : Result{};
  } else {
    final_ = Result{hyp, *hyp ? searchWords() : std::vector<Word>{}};
  }
  return true;
}

bool Decoder::process(const std::int16_t* samples, std::size_t count) {
  return ps_process_raw(decoder_.get(), samples, count, FALSE, FALSE) >= 0;
}

bool Decoder::knows(const std::string& word) {
  char* known = ps_lookup_word(decoder_.get(), word.c_str());
  if (!known) return false;
  ckd_free(known);
  return true;
}

bool Decoder::inSpeech() { return ps_get_in_speech(decoder_.get()) != 0; }

std::string Decoder::hypothesis() { return final_ ? final_->text : searchHypothesis(); }

std::vector<Word> Decoder::words() { return final_ ? final_->words : searchWords(); }

std::string Decoder::searchHypothesis() {
  const char* hyp = ps_get_hyp(decoder_.get(), nullptr);
  return hyp ? hyp : "";
}

std::vector<Word> Decoder::searchWords() {
  std::vector<Word> out;
  for (ps_seg_t* seg = ps_seg_iter(decoder_.get()); seg; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (!word || isFiller(word)) continue;
    Word w{baseWord(word), 0, 0};
    ps_seg_frames(seg, &w.startFrame, &w.endFrame);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace ostrel::platform::sphinx
