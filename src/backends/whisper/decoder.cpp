/*
 * Runs the whole path from samples to text: the audio is encoded once, a token prompt is built,
 * and a search then extends it one network step at a time. The search is repeated at rising
 * temperatures until a result passes the guards, and if none does the best failure is returned.
 * All searches share logits_, one row of vocabulary scores per hypothesis, which each network step
 * overwrites and restrict() edits in place. The order is fixed: encode() must run before search(),
 * and search() must feed the prompt before beam() or greedyOrSample() reads the scores.
 */
#include "backends/whisper/decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace ostrel::backends::whisper {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kWindowSamples = 30 * kSampleRate;
constexpr int kHop = MelSpectrogram::kHop;
// A previous-text prompt keeps at most this many of its last tokens: half
// the context, less its own marker.
constexpr std::size_t kPromptTokens = 223;
// Minus infinity has zero probability after the exponential and stays minus infinity when divided
// by a temperature, so a token forbidden once remains so through sampling.
constexpr float kForbidden = -std::numeric_limits<float>::infinity();

// The maximum is taken out before the exponentials so that they cannot overflow: {1000, 1000}
// gives 1000 + ln 2, about 1000.69. A row with everything forbidden returns early, since minus
// infinity less itself would be NaN.
double logSumExp(const float* x, int n) {
  float top = *std::max_element(x, x + n);
  if (top == kForbidden) return top;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(x[i] - top));
  return top + std::log(sum);
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Counts bytes, not characters: 300 bytes that deflate to 100 give 3.0. Empty text and a zlib
// failure give 0, which a positive threshold never takes for repetition.
float compressionRatio(const std::string& text) {
  if (text.empty()) return 0.0f;
  // Passed to compress2 as the buffer's capacity and overwritten by it with the compressed length,
  // which the ratio then uses.
  uLongf size = compressBound(text.size());
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION) !=
      Z_OK)
    return 0.0f;
  return static_cast<float>(text.size()) / static_cast<float>(size);
}

// model_ is declared before network_, so it copies the pointer before the move empties the
// parameter. Swapping the two members would leave model_ null.
Decoder::Decoder(std::shared_ptr<const Model> model) : model_(model), network_(std::move(model)) {}

// The result is [previous marker, previous tokens], start of transcript, [language, task], no
// timestamps, with the bracketed parts optional. startIndex is 0 without previous text. An unknown
// language throws only for a multilingual model.
std::vector<int> Decoder::prompt(const TranscribeOptions& options, std::size_t& startIndex) const {
  const auto& s = model_->specials();
  std::vector<int> out;
  auto previous = trimmed(options.prompt);
  if (!previous.empty()) {
    // The text was trimmed, so it always enters the tokenizer with exactly one leading space.
    auto tokens = model_->tokenizer().encode(" " + previous);
    // Drops from the front: the words nearest to the new audio are the ones kept.
    if (tokens.size() > kPromptTokens) tokens.erase(tokens.begin(), tokens.end() - kPromptTokens);
    out.push_back(s.startOfPrevious);
    out.insert(out.end(), tokens.begin(), tokens.end());
  }
  startIndex = out.size();
  out.push_back(s.startOfTranscript);
  if (model_->multilingual()) {
    int language = model_->languageToken(options.language);
    if (language < 0) throw std::invalid_argument("the model does not know the language " + options.language);
    out.push_back(language);
    out.push_back(options.translate ? s.translate : s.transcribe);
  }
  out.push_back(s.noTimestamps);
  return out;
}

// The mel frames of the audio with a tenth of a second of silence after it
// (the frame that silence completes is dropped), laid into a window of the
// full 30 s or of the audio plus a margin; frames past the audio are zero.
void Decoder::encode(std::span<const float> samples, int windowMargin) {
  if (samples.size() > static_cast<std::size_t>(kWindowSamples)) samples = samples.first(kWindowSamples);
  std::vector<float> padded(samples.begin(), samples.end());
  // The extra hop yields one more frame than the audio itself fills, and content leaves that one
  // out again. Empty audio thus has content 0 and gives an all-zero window.
  padded.resize(samples.size() + kHop, 0.0f);
  auto mel = mel_.compute(padded);
  const int computed = static_cast<int>(padded.size()) / kHop;
  const int content = computed - 1;
  // Two mel frames make one encoder position, so every frame count here is even.
  const int full = 2 * model_->dimensions().audioPositions;
  int frames = full;
  // The content is rounded up to whole positions before the margin is added: 101 frames with a
  // margin of 10 give 2 * (51 + 10) = 122 frames, or 61 positions.
  if (windowMargin >= 0) frames = std::min(full, 2 * ((content + 1) / 2 + windowMargin));
  frames = std::max(frames, 2);
  const int bands = MelSpectrogram::kBands;
  window_.assign(static_cast<std::size_t>(bands) * frames, 0.0f);
  const int used = std::min(content, frames);
  // Both arrays hold one band after another but with different row lengths (computed and frames),
  // so each band must be copied on its own.
  for (int b = 0; b < bands; ++b)
    std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(b) * computed, used,
                window_.begin() + static_cast<std::ptrdiff_t>(b) * frames);
  network_.encode(window_.data(), frames);
}

// Must run before the scores are normalised, so that the probabilities are shared among the
// allowed tokens alone. A negative blank id means there is none to forbid; the end is forbidden at
// the first step either way.
void Decoder::restrict(float* logits, bool first, const TranscribeOptions& options) const {
  for (int id : model_->suppressed()) logits[id] = kForbidden;
  if (first && options.suppressBlank) {
    const auto& s = model_->specials();
    if (s.blank >= 0) logits[s.blank] = kForbidden;
    logits[s.endOfText] = kForbidden;
  }
}

int Decoder::newTokens(const std::vector<int>& prompt, const TranscribeOptions& options) const {
  const int context = model_->dimensions().textPositions;
  // With a 448-token context and a full previous-text prompt in a multilingual model (1 + 223 + 4
  // = 228 tokens), 220 remain, fewer than the half of 224. A prompt that fills the context gives
  // 0, and the searches then return no tokens.
  return std::max(0, std::min({options.maxTokens, context / 2, context - static_cast<int>(prompt.size())}));
}

Transcript Decoder::transcribe(std::span<const float> samples, const TranscribeOptions& options) {
  if (options.beamSize < 1 || options.beamSize > 5) throw std::invalid_argument("beam size must be 1 to 5");
  encode(samples, options.windowMargin);
  std::size_t startIndex = 0;
  auto tokens = prompt(options, startIndex);
  // Reset on each call, then advanced by every greedy or sampling pass: each temperature draws
  // differently, yet the same seed and input repeat the same result.
  random_ = options.seed;
  std::vector<Transcript> all;
  std::vector<std::size_t> compressible;
  auto temperatures = options.temperatures.empty() ? std::vector<float>{0.0f} : options.temperatures;
  auto decodeAt = [&](float temperature) {
    float noSpeech = 0;
    auto attempt = search(tokens, startIndex, temperature, options, noSpeech);
    Transcript result;
    result.tokens = std::move(attempt.tokens);
    result.text = model_->tokenizer().decode(result.tokens);
    result.noSpeechProb = noSpeech;
    // The added 1 counts the end token, and also keeps the division defined when there are no
    // tokens: a sum of -5 over 4 tokens gives -1.0, which a threshold of -1.0 still accepts.
    result.avgLogProb = static_cast<float>(attempt.logProb / (static_cast<double>(result.tokens.size()) + 1));
    result.compressionRatio = compressionRatio(trimmed(result.text));
    result.temperature = temperature;
    result.encoderPositions = network_.positions();
    return result;
  };
  struct Verdict {
    bool repetitive, unlikely, silence;
  };
  // Silence needs both a high no-speech probability and an unlikely text, so confident text
  // survives a high no-speech figure.
  auto judge = [&](const Transcript& result) {
    bool unlikely = result.avgLogProb < options.logProbThreshold;
    // Silence is not retried: its text will be dropped anyway.
    return Verdict{result.compressionRatio > options.compressionRatioThreshold, unlikely,
                   result.noSpeechProb > options.noSpeechThreshold && unlikely};
  };
  for (float temperature : temperatures) {
    auto result = decodeAt(temperature);
    auto verdict = judge(result);
    // A window cut to the utterance is what sends the stock weights into
    // loops: when its first result fails, the full window decides, and the
    // fallback goes on from there.
    if (all.empty() && !verdict.silence && (verdict.repetitive || verdict.unlikely) &&
        network_.positions() < model_->dimensions().audioPositions) {
      // Replaces the encoded audio for the later temperatures too. The rejected first result is
      // overwritten and never joins the candidates.
      encode(samples, -1);
      result = decodeAt(temperature);
      verdict = judge(result);
    }
    // Records the index the result is about to take, so it must come before the push_back.
    if (!verdict.repetitive) compressible.push_back(all.size());
    all.push_back(std::move(result));
    if (verdict.silence || (!verdict.repetitive && !verdict.unlikely)) return std::move(all.back());
  }
  // Every temperature failed: the likeliest result that is not repetitive,
  // or the likeliest of all.
  std::vector<std::size_t> pool = compressible;
  if (pool.empty())
    for (std::size_t i = 0; i < all.size(); ++i) pool.push_back(i);
  // On equal likelihood the first one wins, which is the one from the earlier temperature.
  auto best = *std::max_element(pool.begin(), pool.end(),
                                [&](std::size_t a, std::size_t b) { return all[a].avgLogProb < all[b].avgLogProb; });
  return std::move(all[best]);
}

Decoder::Attempt Decoder::search(const std::vector<int>& prompt, std::size_t startIndex, float temperature,
                                 const TranscribeOptions& options, float& noSpeechProb) {
  const int vocabulary = model_->dimensions().vocabulary;
  // Above temperature 0 the rows are independent samples; at 0 they are the beam, and a beam of
  // one is the greedy search.
  const int hypotheses = temperature > 0 ? std::max(1, options.bestOf) : options.beamSize;
  logits_.resize(static_cast<std::size_t>(hypotheses) * vocabulary);
  network_.start(hypotheses);
  // The no-speech probability is read at the start-of-transcript token,
  // before anything is forbidden; the rest of the prompt follows it.
  auto feed = [&](std::size_t from, std::size_t to) {
    std::vector<int> run;
    for (int h = 0; h < hypotheses; ++h) run.insert(run.end(), prompt.begin() + from, prompt.begin() + to);
    network_.step(run, static_cast<int>(to - from), logits_.data());
  };
  // Includes the start-of-transcript token itself, so the scores that come back are those
  // predicted right after it. The second feed overwrites them, hence the reading in between; it is
  // never empty, because the prompt ends with the no-timestamps token.
  feed(0, startIndex + 1);
  double total = logSumExp(logits_.data(), vocabulary);
  noSpeechProb = static_cast<float>(std::exp(logits_[model_->specials().noSpeech] - total));
  feed(startIndex + 1, prompt.size());
  if (temperature <= 0 && options.beamSize > 1) return beam(prompt, options);
  return greedyOrSample(prompt, temperature, hypotheses, options);
}

Decoder::Attempt Decoder::greedyOrSample(const std::vector<int>& prompt, float temperature, int hypotheses,
                                         const TranscribeOptions& options) {
  const int vocabulary = model_->dimensions().vocabulary;
  const int end = model_->specials().endOfText;
  std::vector<Attempt> attempts(hypotheses);
  std::vector<bool> done(hypotheses, false);
  // The network steps all rows together, so a finished row keeps being fed the end token, and its
  // scores are ignored.
  std::vector<int> next(hypotheses, end);
  std::mt19937_64 random(random_++);
  const int limit = newTokens(prompt, options);
  for (int step = 0; step < limit; ++step) {
    bool all = true;
    for (int h = 0; h < hypotheses; ++h) {
      if (done[h]) continue;
      float* logits = logits_.data() + static_cast<std::size_t>(h) * vocabulary;
      restrict(logits, step == 0, options);
      int token;
      if (temperature <= 0) {
        token = static_cast<int>(std::max_element(logits, logits + vocabulary) - logits);
      } else {
        // Scaled in place, so the log-probability added below is that of the tempered
        // distribution, not of the raw scores.
        for (int i = 0; i < vocabulary; ++i) logits[i] /= temperature;
        double total = logSumExp(logits, vocabulary);
        double pick = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        token = vocabulary - 1;
        for (int i = 0; i < vocabulary; ++i) {
          // Walks the cumulative distribution: a pick of 0.5 over probabilities 0.3, 0.4, 0.3
          // falls to 0.2, then to -0.2, and takes token 1. Forbidden tokens subtract nothing.
          pick -= std::exp(logits[i] - total);
          if (pick <= 0) {
            token = i;
            break;
          }
        }
      }
      attempts[h].logProb += logits[token] - logSumExp(logits, vocabulary);
      if (token == end) {
        done[h] = true;
      } else {
        attempts[h].tokens.push_back(token);
        all = false;
      }
      next[h] = token;
    }
    // At the limit no further step is run, since nobody would read its scores.
    if (all || step + 1 == limit) break;
    network_.step(next, 1, logits_.data());
  }
  // Length is divided out so that long texts can compete: -3 over 6 tokens (-0.5) beats -2 over 2
  // (-1). The 1 guards an attempt with no tokens.
  auto score = [](const Attempt& a) { return a.logProb / std::max<std::size_t>(1, a.tokens.size()); };
  return *std::max_element(attempts.begin(), attempts.end(),
                           [&](const Attempt& a, const Attempt& b) { return score(a) < score(b); });
}

// Keeps `width` unfinished hypotheses and moves each one that reaches the end to `finished`. It
// stops at `width` finished ones or at the token limit.
Decoder::Attempt Decoder::beam(const std::vector<int>& prompt, const TranscribeOptions& options) {
  const int vocabulary = model_->dimensions().vocabulary;
  const int end = model_->specials().endOfText;
  const int width = options.beamSize;
  std::vector<Attempt> alive(width), finished;
  struct Candidate {
    double logProb;
    int parent;
    int token;
  };
  std::vector<Candidate> candidates;
  std::vector<int> parents(width), next(width);
  const int limit = newTokens(prompt, options);
  for (int step = 0; step < limit; ++step) {
    candidates.clear();
    // At the first step every hypothesis is the same prompt: expand one.
    const int from = step == 0 ? 1 : width;
    for (int h = 0; h < from; ++h) {
      float* logits = logits_.data() + static_cast<std::size_t>(h) * vocabulary;
      restrict(logits, step == 0, options);
      double total = logSumExp(logits, vocabulary);
      // Each hypothesis's best 2 * width tokens are enough to fill the beam.
      std::vector<int> order(vocabulary);
      for (int i = 0; i < vocabulary; ++i) order[i] = i;
      std::partial_sort(order.begin(), order.begin() + 2 * width, order.end(),
                        [&](int a, int b) { return logits[a] > logits[b]; });
      for (int k = 0; k < 2 * width; ++k)
        candidates.push_back({alive[h].logProb + logits[order[k]] - total, h, order[k]});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.logProb > b.logProb; });
    std::vector<Attempt> kept;
    // An end token uses no place in the beam, but counts only if it ranks above the last
    // hypothesis kept. Each parent offers at most one end among its 2 * width tokens, so the beam
    // always fills: with width 5 the first step has 10 candidates, at least 9 of them going on.
    for (const auto& c : candidates) {
      if (static_cast<int>(kept.size()) == width) break;
      Attempt a{alive[c.parent].tokens, c.logProb};
      if (c.token == end) {
        finished.push_back(std::move(a));
        continue;
      }
      a.tokens.push_back(c.token);
      parents[kept.size()] = c.parent;
      next[kept.size()] = c.token;
      kept.push_back(std::move(a));
    }
    alive = std::move(kept);
    if (static_cast<int>(finished.size()) >= width || step + 1 == limit) break;
    // next[i] continues parents[i], so the network's rows must be put in the parents' order before
    // the tokens are fed.
    network_.reorder(parents);
    network_.step(next, 1, logits_.data());
  }
  // Unfinished hypotheses compete only when none reached the end, as when the token limit is 0.
  if (finished.empty()) finished = alive;
  auto score = [](const Attempt& a) { return a.logProb / std::max<std::size_t>(1, a.tokens.size()); };
  return *std::max_element(finished.begin(), finished.end(),
                           [&](const Attempt& a, const Attempt& b) { return score(a) < score(b); });
}

}  // namespace ostrel::backends::whisper
