#include "backends/sphinx/shared_model.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <pocketsphinx.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

namespace ostrel::platform::sphinx {

namespace {

constexpr std::int64_t kModelLoad = 6001;

// A model is some 100 MB of blocks of every size, freed at once when its
// keep ends. By default the allocator raises its own thresholds to the size
// of the largest block freed so far, and then keeps the freed tops of the
// threads' heaps (which malloc_trim does not reach) for good: some 13 MB
// after a session. Fixed thresholds hand large blocks and heap tops back to
// the system as they are freed.
void fixAllocatorThresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kThreshold = 128 * 1024;  // the allocator's own starting value
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  });
}

// The words the language model knows; only the `limit` most probable ones
// when it knows more (0: no limit).
std::unordered_set<std::string_view> knownWords(ngram_model_t* lm, std::size_t limit) {
  const std::uint32_t* counts = ngram_model_get_counts(lm);
  const std::size_t n = counts ? counts[0] : 0;
  std::vector<std::pair<int32, const char*>> words;  // log probability, word
  words.reserve(n);
  for (std::size_t id = 0; id < n; ++id) {
    const char* w = ngram_word(lm, int32(id));
    if (!w) continue;
    int32 used = 0;
    words.emplace_back(limit ? ngram_ng_score(lm, int32(id), nullptr, 0, &used) : 0, w);
  }
  if (limit && words.size() > limit) {
    std::nth_element(words.begin(), words.begin() + long(limit), words.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    words.resize(limit);
  }
  std::unordered_set<std::string_view> known;
  for (const auto& w : words) known.insert(w.second);
  return known;
}

// The lines of `dictionary` whose word (without its "(2)" variant mark) is
// one of `known`. Empty when the file cannot be read.
std::string cutDictionary(const std::filesystem::path& dictionary,
                          const std::unordered_set<std::string_view>& known, std::size_t& entries) {
  std::ifstream in(dictionary);
  std::string line, out;
  entries = 0;
  while (std::getline(in, line)) {
    std::string_view word(line);
    word = word.substr(0, word.find_first_of(" \t"));
    const auto paren = word.find('(');
    if (paren != std::string_view::npos && paren > 0) word = word.substr(0, paren);
    if (!known.contains(word)) continue;
    out += line;
    out += '\n';
    ++entries;
  }
  return out;
}

// A file that lives in memory only, readable by path while `fd` stays open;
// -1 when the system offers none.
int memoryFile(const std::string& text) {
  const int fd = ::memfd_create("dictionary", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += std::size_t(n);
  }
  return fd;
}

std::vector<std::string> settings(const ModelFiles& files, const std::string& dictionary,
                                  const DecoderOptions& options) {
  std::vector<std::string> args = {"-hmm", files.acoustic.string(), "-dict", dictionary};
  for (const auto& [name, value] : options.args) {
    args.push_back(name);
    args.push_back(value);
  }
  return args;
}

ConfigHandle parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ConfigHandle(cmd_ln_parse_r(nullptr, ps_args(), int32(argv.size()), argv.data(), TRUE));
}

}  // namespace

std::variant<std::shared_ptr<SharedModel>, Error> SharedModel::load(const ModelFiles& files,
                                                                    const DecoderOptions& options) {
  Decoder::silenceLibraryLog();
  fixAllocatorThresholds();
  auto model = std::shared_ptr<SharedModel>(new SharedModel());
  // The language model is weighted by the decoders' own settings (-lw,
  // -wip): read it with them.
  model->config_ = parse(settings(files, files.dictionary.string(), options));
  if (!model->config_) {
    return Error{kDomain, kModelLoad, "The speech decoder does not accept its settings"};
  }
  // Kept as long as the model: it neither retains nor frees them, yet
  // scores with them (freed here once, they were overwritten later and a
  // language-model set refused the model as built on other log tables).
  model->logMath_.reset(logmath_init(cmd_ln_float32_r(model->config_.get(), "-logbase"), 0, FALSE));
  model->languageModel_.reset(ngram_model_read(model->config_.get(), files.languageModel.c_str(),
                                               NGRAM_AUTO, model->logMath_.get()));
  if (!model->languageModel_) {
    return Error{kDomain, kModelLoad,
                 "The speech model's language model at " + files.languageModel.string() +
                     " could not be read"};
  }
  std::string dictionary = files.dictionary.string();
  const std::string cut =
      cutDictionary(files.dictionary, knownWords(model->languageModel_.get(), options.vocabulary),
                    model->dictionaryEntries_);
  if (!cut.empty()) model->dictionaryFd_ = memoryFile(cut);
  if (model->dictionaryFd_ >= 0) {
    dictionary = "/proc/self/fd/" + std::to_string(model->dictionaryFd_);
  }
  model->args_ = settings(files, dictionary, options);
  return model;
}

SharedModel::~SharedModel() {
  idle_.clear();
  languageModel_.reset();
  logMath_.reset();
  if (dictionaryFd_ >= 0) ::close(dictionaryFd_);
}

std::variant<std::unique_ptr<Decoder>, Error> SharedModel::takeDecoder() {
  std::unique_ptr<Decoder> decoder;
  {
    std::lock_guard lock(idleMutex_);
    if (!idle_.empty()) {
      decoder = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  std::lock_guard lock(decoding_);
  if (decoder) {
    if (!decoder->restart()) return Error{kDomain, kModelLoad, "The speech decoder could not start"};
    return decoder;
  }
  return Decoder::open(args_, languageModel_.get());
}

void SharedModel::giveBack(std::unique_ptr<Decoder> decoder) {
  if (!decoder) return;
  std::lock_guard lock(idleMutex_);
  idle_.push_back(std::move(decoder));
}

std::variant<std::unique_ptr<Decoder>, Error> SharedModel::makeDecoder(const Vocabulary& vocabulary) {
  return Decoder::open(args_, languageModel_.get(), &vocabulary, logMath_.get(), &decoding_);
}

void SharedModel::discard(std::unique_ptr<Decoder> decoder) {
  std::lock_guard lock(decoding_);
  decoder.reset();
}

std::size_t SharedModel::idleDecoders() {
  std::lock_guard lock(idleMutex_);
  return idle_.size();
}

}  // namespace ostrel::platform::sphinx
