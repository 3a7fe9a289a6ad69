#include "backends/whisper/whisper_finals.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdlib>
#include <system_error>

namespace ostrel::backends::whisper {

namespace {

constexpr std::int64_t kModelUnusable = 7401;
constexpr int kModelRate = 16000;

// The loaded model and its idle decoders, kept for a while after their last
// use. One model at a time: the sessions of a process use one locale's.
class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  Keeper(std::shared_ptr<platform::Clock> clock, std::chrono::nanoseconds keep)
      : clock_(std::move(clock)), keep_(keep) {}

  // A decoder of the model at `dir`, loading it when another or none is
  // loaded (under the lock: the second track waits for the first's load
  // and shares it). Throws ModelError.
  std::unique_ptr<Decoder> take(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex_);
    ++uses_;
    if (timer_) timer_->cancel();
    if (!model_ || dir_ != dir) {
      idle_.clear();
      model_.reset();
      model_ = Model::shared(dir);
      dir_ = dir;
    }
    if (!idle_.empty()) {
      auto decoder = std::move(idle_.back());
      idle_.pop_back();
      return decoder;
    }
    return std::make_unique<Decoder>(model_);
  }

  std::shared_ptr<const Model> model() {
    std::lock_guard lock(mutex_);
    return model_;
  }

  void give(std::unique_ptr<Decoder> decoder) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(decoder));
    const std::uint64_t use = ++uses_;
    timer_ = clock_->once(keep_, [weak = weak_from_this(), use] {
      if (auto self = weak.lock()) self->release(use);
    });
  }

 private:
  // Frees the model unless it was used again since `use`.
  void release(std::uint64_t use) {
    std::vector<std::unique_ptr<Decoder>> idle;
    std::shared_ptr<const Model> model;
    {
      std::lock_guard lock(mutex_);
      if (use != uses_) return;
      idle.swap(idle_);
      model.swap(model_);
    }
    idle.clear();
    model.reset();
    // The allocator keeps the freed weights for itself otherwise.
    ::malloc_trim(0);
  }

  std::shared_ptr<platform::Clock> clock_;
  const std::chrono::nanoseconds keep_;
  std::mutex mutex_;
  std::shared_ptr<const Model> model_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Decoder>> idle_;
  std::uint64_t uses_ = 0;
  std::shared_ptr<platform::Timer> timer_;
};

class Recognizer final : public platform::FinalRecognizer {
 public:
  Recognizer(std::shared_ptr<Keeper> keeper, std::unique_ptr<Decoder> decoder, TranscribeOptions options,
             std::string model)
      : keeper_(std::move(keeper)),
        decoder_(std::move(decoder)),
        options_(std::move(options)),
        model_(std::move(model)) {}
  ~Recognizer() override { keeper_->give(std::move(decoder_)); }

  platform::FinalText recognize(std::span<const float> samples, int rate) override {
    if (rate != kModelRate) throw std::invalid_argument("the final pass needs 16 kHz audio");
    Transcript t = decoder_->transcribe(samples, options_);
    const bool silence = t.noSpeechProb > options_.noSpeechThreshold && t.avgLogProb < options_.logProbThreshold;
    return platform::FinalText{t.text, !silence};
  }

  std::string model() const override { return model_; }

 private:
  std::shared_ptr<Keeper> keeper_;
  std::unique_ptr<Decoder> decoder_;
  TranscribeOptions options_;
  std::string model_;
};

bool complete(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "tokenizer.json", ec) &&
         std::filesystem::is_regular_file(dir / "config.json", ec) &&
         (std::filesystem::is_regular_file(dir / "model.bin", ec) ||
          std::filesystem::is_regular_file(dir / "model.safetensors", ec));
}

bool englishOnly(const std::string& name) { return name.size() > 3 && name.ends_with(".en"); }

class Finals final : public platform::FinalEngine {
 public:
  Finals(std::shared_ptr<platform::Clock> clock, FinalsConfig config)
      : config_(std::move(config)), keeper_(std::make_shared<Keeper>(std::move(clock), config_.keep)) {}

  std::string modelFor(const std::string& locale) override {
    auto found = find(locale);
    return found ? "whisper-" + found->second : std::string();
  }

  platform::AssetStatus status(const std::string& locale) override {
    if (find(locale)) return platform::AssetStatus::installed;
    return offered(locale) ? platform::AssetStatus::supported : platform::AssetStatus::unsupported;
  }

  std::variant<std::shared_ptr<platform::AssetInstallationRequest>, platform::Error> installationRequest(
      const std::string& locale) override {
    if (find(locale)) return std::shared_ptr<platform::AssetInstallationRequest>();
    auto model = offered(locale);
    if (!model || !config_.fetch || config_.installRoot.empty()) {
      return platform::Error{platform::kDomain, kModelUnusable, "No Whisper model is offered for \"" + locale + "\""};
    }
    return std::make_shared<ModelInstaller>(*model, config_.installRoot, config_.fetch,
                                            [this, name = model->name](const platform::Failure& failure) {
                                              std::lock_guard lock(mutex_);
                                              if (failure) {
                                                failures_[name] = *failure;
                                              } else {
                                                failures_.erase(name);
                                              }
                                            });
  }

  std::variant<std::unique_ptr<platform::FinalRecognizer>, platform::Error> makeRecognizer(
      const std::string& locale, const std::vector<std::string>& vocabulary) override {
    auto found = find(locale);
    if (!found) return missing(locale);
    const std::string name = "whisper-" + found->second;
    TranscribeOptions options = config_.decoding;
    options.language = languageOf(locale);
    // The meeting's own words, as a previous text the model continues:
    // names come out spelt as given.
    for (const auto& entry : vocabulary) {
      options.prompt += (options.prompt.empty() ? "" : ", ") + entry;
    }
    try {
      auto decoder = keeper_->take(found->first);
      auto model = keeper_->model();
      auto recognizer = std::make_unique<Recognizer>(keeper_, std::move(decoder), options, name);
      if (!model->multilingual() && options.language != "en") throw ModelError("the model knows only English");
      if (model->multilingual() && model->languageToken(options.language) < 0)
        throw ModelError("the model does not know \"" + options.language + "\"");
      return recognizer;
    } catch (const std::exception& e) {
      return platform::Error{platform::kDomain, kModelUnusable,
                             "The speech model " + name + " cannot be used: " + e.what()};
    }
  }

 private:
  // Why no model serves `locale`: the failed download of the one offered,
  // or that none is installed.
  platform::Error missing(const std::string& locale) {
    if (auto model = offered(locale)) {
      std::lock_guard lock(mutex_);
      if (auto it = failures_.find(model->name); it != failures_.end()) {
        return platform::Error{platform::kDomain, kModelUnusable,
                               "The speech model whisper-" + model->name +
                                   " is not installed: " + it->second.description};
      }
      return platform::Error{platform::kDomain, kModelUnusable,
                             "The speech model whisper-" + model->name + " is not installed"};
    }
    return platform::Error{platform::kDomain, kModelUnusable, "No Whisper model serves \"" + locale + "\""};
  }

  const std::vector<std::string>& preference(const std::string& language) const {
    return language == "en" ? config_.english : config_.multilingual;
  }

  // The folder and name of the installed model for `locale`.
  std::optional<std::pair<std::filesystem::path, std::string>> find(const std::string& locale) const {
    const std::string language = languageOf(locale);
    if (language.empty()) return std::nullopt;
    // A model the user installed is their choice, whatever the system has.
    for (const auto& root : config_.roots) {
      for (const auto& name : preference(language)) {
        if (language != "en" && englishOnly(name)) continue;
        auto dir = root / ("whisper-" + name);
        if (complete(dir)) return std::make_pair(dir, name);
      }
    }
    return std::nullopt;
  }

  // The catalogued model to download for `locale`: by the order of
  // preference, then the catalogue's.
  std::optional<CatalogueModel> offered(const std::string& locale) const {
    const std::string language = languageOf(locale);
    if (language.empty()) return std::nullopt;
    std::vector<CatalogueModel> models;
    for (const auto& path : config_.catalogues) {
      for (auto& m : loadCatalogue(path)) {
        std::erase_if(models, [&](const CatalogueModel& o) { return o.name == m.name; });
        models.push_back(std::move(m));
      }
    }
    std::erase_if(models, [&](const CatalogueModel& m) { return language != "en" && !m.multilingual; });
    const auto& order = preference(language);
    auto rank = [&](const CatalogueModel& m) {
      return std::size_t(std::find(order.begin(), order.end(), m.name) - order.begin());
    };
    std::stable_sort(models.begin(), models.end(),
                     [&](const CatalogueModel& a, const CatalogueModel& b) { return rank(a) < rank(b); });
    if (models.empty()) return std::nullopt;
    return models.front();
  }

  FinalsConfig config_;
  std::shared_ptr<Keeper> keeper_;
  std::mutex mutex_;
  std::map<std::string, platform::Error> failures_;
};

}  // namespace

FinalsConfig FinalsConfig::defaults() {
  FinalsConfig config;
  // The user's own models first: a newer download stands in for an older
  // system copy of the same name.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    config.roots.push_back(std::filesystem::path(data) / "ostrel-ear/models");
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    config.roots.push_back(std::filesystem::path(home) / ".local/share/ostrel-ear/models");
  }
  if (!config.roots.empty()) config.installRoot = config.roots.front();
  config.roots.push_back("/usr/share/ostrel-ear/models");
  // The window cut to the utterance and 128 positions (2.56 s) more, with
  // the guards and a full-window retry behind it. In a meeting (two tracks,
  // bench_session) it beats the full 30 s window on every count: final
  // lines' WER 1.0% / 0.0% against 1.0% / 10.5%, CPU 8.8% of a core
  // against 15.8%, the final 0.48 s after the speech against 0.80 s, PSS
  // 225 MB against 283 MB. On bench_neural's flite set the full window
  // does better (2.8% against 5.7%), so the choice is the product's case.
  config.decoding.windowMargin = 128;
  return config;
}

std::string languageOf(const std::string& locale) {
  std::string code;
  for (char c : locale) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (code.size() < 2 || code.size() > 3) return {};
  for (char c : code) {
    if (c < 'a' || c > 'z') return {};
  }
  return code;
}

std::shared_ptr<platform::FinalEngine> makeFinals(std::shared_ptr<platform::Clock> clock, FinalsConfig config) {
  return std::make_shared<Finals>(std::move(clock), std::move(config));
}

}  // namespace ostrel::backends::whisper
