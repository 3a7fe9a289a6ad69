// The speech engine on a benchmark set, fed like a live track: 48 kHz
// stereo in 100 ms buffers, through the track's converter to the engine's
// format, stamped, into one analyzer. Prints word error rate per set (and
// per voice), real-time factor, latency of the first partial after speech
// onset and of the final after the speech ends (paced runs only), partial
// rate and peak memory.
//
//   bench/speech/make_set.sh /tmp/speechset
//   bench_speech /tmp/speechset/flite /tmp/speechset/real [--paced] [--limit N]
//       [--base defaults|tree|fast|accurate] [--arg -name value]... [--vocabulary N]
//       [--interval MS] [--fast] [--words FILE] [--words-weight LOG10P]
//       [--words-off] [--start-cost N] [--finals]
//
// --words FILE gives the analysis a session vocabulary (one entry a line, as
// bench/speech/names-vocabulary.txt) and reports, besides the WER of every
// word, the recall of the vocabulary's words and the WER of the other words;
// with --words-off the same figures for a decoder that is not given them.
// --finals takes the final lines from the Whisper pass over each utterance
// (the installed model a session would use), as sessions do.
// --start-cost N times, on a loaded model, an analyzer's start and its first
// result with N made-up names as vocabulary against none.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/converter.hpp"
#include "backends/flite/flite_pronouncer.hpp"
#include "backends/sphinx/sphinx_speech.hpp"
#include "backends/sphinx/vocabulary.hpp"
#include "backends/two_pass/two_pass_speech.hpp"
#include "backends/whisper/whisper_finals.hpp"

using namespace ostrel;
using namespace ostrel::platform;
using Steady = std::chrono::steady_clock;

namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kBufferFrames = 4800;  // 100 ms
constexpr double kGapSeconds = 1.5;

struct Options {
  std::vector<std::string> sets;
  bool paced = false;
  std::size_t limit = 0;  // utterances per set; 0 = all
  std::string base = "fast";
  std::vector<std::pair<std::string, std::string>> args;
  int intervalMs = 200;
  bool fast = false;
  std::size_t vocabulary = 0;
  std::vector<std::string> words;  // the session vocabulary
  bool wordsOff = false;           // scored by it, not decoded with it
  double wordsWeight = NAN;
  std::size_t startCost = 0;
  bool finals = false;  // the final lines from the Whisper pass, as sessions have them
};

struct Utterance {
  std::string file, voice, text;
  double start = 0, onset = 0, end = 0;  // on the stream's timeline, seconds
};

struct Stream {
  std::vector<float> left, right;
  std::vector<Utterance> utterances;
  double seconds() const { return double(left.size()) / kRate; }
};

struct Arrival {
  TranscriptionResult result;
  double at = 0;  // seconds since the stream's first buffer was due
};

// 16-bit stereo WAV into two channels.
bool readWav(const std::string& path, std::vector<float>& l, std::vector<float>& r) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t size;
    std::memcpy(&size, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      std::size_t frames = std::min<std::size_t>(size, b.size() - at - 8) / 4;
      for (std::size_t i = 0; i < frames; ++i) {
        std::int16_t s[2];
        std::memcpy(s, b.data() + at + 8 + 4 * i, 4);
        l.push_back(s[0] / 32768.0f);
        r.push_back(s[1] / 32768.0f);
      }
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

// Speech onset and end within a clip: the first and last 10 ms windows
// within 30 dB of the loudest one.
std::pair<double, double> speechBounds(const std::vector<float>& x) {
  const std::size_t w = 480;
  std::vector<double> energy;
  for (std::size_t at = 0; at + w <= x.size(); at += w) {
    double e = 0;
    for (std::size_t i = at; i < at + w; ++i) e += double(x[i]) * x[i];
    energy.push_back(e / w);
  }
  if (energy.empty()) return {0, 0};
  const double floor = *std::max_element(energy.begin(), energy.end()) * 1e-3;
  std::size_t first = 0, last = energy.size() - 1;
  while (first < last && energy[first] < floor) ++first;
  while (last > first && energy[last] < floor) --last;
  return {double(first * w) / kRate, double((last + 1) * w) / kRate};
}

Stream buildStream(const std::string& dir, std::size_t limit) {
  Stream s;
  std::ifstream list(dir + "/transcripts.tsv");
  std::string line;
  auto silence = [&](double seconds) {
    s.left.resize(s.left.size() + std::size_t(seconds * kRate));
    s.right.resize(s.left.size());
  };
  silence(kGapSeconds);
  while (std::getline(list, line) && (limit == 0 || s.utterances.size() < limit)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Utterance u{line.substr(0, tab), "", line.substr(tab + 1)};
    const std::string base = u.file.substr(u.file.find_last_of('/') + 1);
    u.voice = base.substr(0, base.find_first_of("-."));
    std::vector<float> l, r;
    if (!readWav(dir + "/" + u.file, l, r)) continue;
    auto [onset, end] = speechBounds(l);
    u.start = s.seconds();
    u.onset = u.start + onset;
    u.end = u.start + end;
    s.left.insert(s.left.end(), l.begin(), l.end());
    s.right.insert(s.right.end(), r.begin(), r.end());
    silence(kGapSeconds);
    s.utterances.push_back(u);
  }
  return s;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text + " ") {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      w.push_back(char(std::tolower(u)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

// Word-level edit distance: substitutions + deletions + insertions.
std::size_t editDistance(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      std::size_t keep = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = keep;
    }
  }
  return row[hyp.size()];
}

sphinx::EngineSettings settingsFrom(const Options& o) {
  sphinx::EngineSettings s;
  sphinx::DecoderOptions d;
  if (o.base == "tree") {
    d.args = {{"-fwdflat", "no"}, {"-bestpath", "no"}};
  } else if (o.base == "fast") {
    d = sphinx::DecoderOptions::fast();
  } else if (o.base == "accurate") {
    d = sphinx::DecoderOptions::accurate();
  }
  // An option given again replaces the base's: the decoder rejects repeats.
  for (const auto& [name, value] : o.args) {
    auto same = std::find_if(d.args.begin(), d.args.end(), [&](const auto& a) { return a.first == name; });
    if (same != d.args.end()) {
      same->second = value;
    } else {
      d.args.emplace_back(name, value);
    }
  }
  d.vocabulary = o.vocabulary;
  s.pronouncer = flite::makePronouncer();
  if (!std::isnan(o.wordsWeight)) s.vocabularyLog10Probability = o.wordsWeight;
  s.decoder = d;
  s.fastDecoder = d;
  s.partialInterval = std::chrono::milliseconds(o.intervalMs);
  return s;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// "VmHWM" (peak) or "VmRSS" (now) of this process, in MB.
long memoryMb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1)) / 1024;
  }
  return 0;
}

// Converts and stamps one 100 ms buffer as the track does, and queues it.
class Feeder {
 public:
  Feeder(const AudioFormat& target, InputSequence& input)
      : from_(*AudioFormat::make(SampleType::float32, kRate, 2, false)),
        target_(target),
        converter_(makeConverter(from_, target)),
        input_(input) {}

  void push(const Stream& s, std::size_t at, std::uint32_t n) {
    auto buffer = PCMBuffer::make(from_, n);
    buffer->setFrameLength(n);
    std::copy_n(s.left.begin() + long(at), n, buffer->floatChannelData()[0]);
    std::copy_n(s.right.begin() + long(at), n, buffer->floatChannelData()[1]);
    auto out = PCMBuffer::make(target_, std::uint32_t(n * target_.sampleRate / kRate) + 16);
    if (!converter_->convert(*buffer, *out)) queue(out);
  }
  void flush() {
    auto out = PCMBuffer::make(target_, 4096);
    if (!converter_->flush(*out)) queue(out);
  }

 private:
  void queue(const BufferRef& out) {
    if (out->frameLength() == 0) return;
    input_.yield(AnalyzerInput{out, MediaTime::make(fed_, std::int32_t(target_.sampleRate))});
    fed_ += out->frameLength();
  }
  AudioFormat from_, target_;
  std::unique_ptr<Converter> converter_;
  InputSequence& input_;
  std::int64_t fed_ = 0;
};

struct Run {
  std::vector<Arrival> arrivals;
  double loadSeconds = 0, wallSeconds = 0, cpuSeconds = 0;
  long rssBeforeMb = 0;  // the benchmark's own audio and the process, before the decoder
};

Run decode(const Stream& stream, const Options& o) {
  std::shared_ptr<Speech> speech = std::make_shared<sphinx::SphinxSpeech>(
      std::make_shared<sphinx::ModelStore>(sphinx::ModelStoreConfig::defaults()), settingsFrom(o));
  if (o.finals) {
    speech = twopass::make(speech, backends::whisper::makeFinals(steadyClock()), steadyClock());
  }
  TranscriberOptions options{true, o.fast, true};
  if (!o.wordsOff) options.vocabulary = o.words;
  auto t = speech->makeTranscriber("en_US", options);
  auto analyzer = speech->makeAnalyzer({t});
  auto target = speech->bestAvailableAudioFormat({t});
  auto input = std::make_shared<InputSequence>();
  Run run;
  run.rssBeforeMb = memoryMb("VmRSS:");
  auto loadStart = Steady::now();
  if (auto f = analyzer->start(input)) {
    std::fprintf(stderr, "start failed: %s\n", f->description.c_str());
    std::exit(1);
  }
  run.loadSeconds = std::chrono::duration<double>(Steady::now() - loadStart).count();
  const auto t0 = Steady::now();
  std::thread reader([&] {
    for (;;) {
      auto next = t->results()->next();
      auto* r = std::get_if<TranscriptionResult>(&next);
      if (!r) return;
      run.arrivals.push_back({*r, std::chrono::duration<double>(Steady::now() - t0).count()});
    }
  });
  const double cpu0 = cpuSeconds();
  Feeder feeder(*target, *input);
  for (std::size_t at = 0, i = 0; at < stream.left.size(); at += kBufferFrames, ++i) {
    // A buffer is captured when its last sample is.
    if (o.paced) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * (i + 1)));
    feeder.push(stream, at, std::uint32_t(std::min<std::size_t>(kBufferFrames, stream.left.size() - at)));
  }
  feeder.flush();
  input->finish();
  analyzer->finalizeAndFinishThroughEndOfInput();
  reader.join();
  run.wallSeconds = std::chrono::duration<double>(Steady::now() - t0).count();
  run.cpuSeconds = cpuSeconds() - cpu0;
  return run;
}

// The utterance a result belongs to: the last one starting before it.
std::size_t owner(const Stream& s, const TranscriptionResult& r) {
  const double at = r.range.start.seconds();
  std::size_t i = 0;
  while (i + 1 < s.utterances.size() && s.utterances[i + 1].start - kGapSeconds / 2 <= at) ++i;
  return i;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// The words of a text as dictionary keys, so that "Przemysław" in a
// hypothesis is "przemyslaw" of the reference.
std::vector<std::string> keys(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    for (const auto& k : words(sphinx::dictionaryKey(w))) out.push_back(k);
  }
  return out;
}

// Recall of the vocabulary's words (each spoken occurrence found in its
// utterance's hypothesis, each hypothesis word used once) and the WER of the
// other words (both sides without the vocabulary's words).
void reportVocabulary(const Stream& s, const std::vector<std::string>& hyp, const Options& o) {
  std::set<std::string> vocabulary;
  for (const auto& entry : o.words) {
    for (const auto& w : sphinx::writtenWords(entry)) vocabulary.insert(sphinx::dictionaryKey(w));
  }
  std::size_t spoken = 0, found = 0, errors = 0, total = 0;
  std::map<std::string, std::size_t> missed, unspoken;
  for (std::size_t i = 0; i < s.utterances.size(); ++i) {
    std::vector<std::string> ref = keys(s.utterances[i].text), h = keys(hyp[i]), refOther, hOther;
    std::multiset<std::string> heard(h.begin(), h.end());
    for (const auto& w : ref) {
      if (!vocabulary.contains(w)) {
        refOther.push_back(w);
        continue;
      }
      ++spoken;
      if (auto at = heard.find(w); at != heard.end()) {
        heard.erase(at);
        ++found;
      } else {
        ++missed[w];
      }
    }
    for (const auto& w : h) {
      if (!vocabulary.contains(w)) hOther.push_back(w);
    }
    // What is left of the vocabulary's words heard was never said there.
    for (const auto& w : heard) {
      if (vocabulary.contains(w)) ++unspoken[w];
    }
    errors += editDistance(refOther, hOther);
    total += refOther.size();
  }
  std::printf("           vocabulary words recalled %zu of %zu (%.2f); other words WER %.1f%% (%zu words)\n",
              found, spoken, spoken ? double(found) / double(spoken) : NAN,
              total ? 100.0 * double(errors) / double(total) : NAN, total);
  std::string list;
  for (const auto& [w, n] : missed) list += " " + w + (n > 1 ? "x" + std::to_string(n) : "");
  if (!list.empty()) std::printf("           missed:%s\n", list.c_str());
  list.clear();
  std::size_t written = 0;
  for (const auto& [w, n] : unspoken) {
    list += " " + w + (n > 1 ? "x" + std::to_string(n) : "");
    written += n;
  }
  std::printf("           vocabulary words written where not said: %zu%s%s\n", written, list.empty() ? "" : ":",
              list.c_str());
}

void report(const std::string& set, const Stream& s, const Run& run, const Options& o) {
  const std::size_t n = s.utterances.size();
  std::vector<std::string> hyp(n);
  std::vector<double> firstPartial(n, NAN), finalAt(n, NAN);
  std::size_t partials = 0;
  for (const auto& a : run.arrivals) {
    const std::size_t i = owner(s, a.result);
    if (std::isnan(firstPartial[i])) firstPartial[i] = a.at - s.utterances[i].onset;
    if (a.result.isFinal) {
      hyp[i] += a.result.text + " ";
      finalAt[i] = a.at - s.utterances[i].end;
    } else {
      ++partials;
    }
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> byVoice;  // errors, words
  std::size_t errors = 0, total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto ref = words(s.utterances[i].text);
    std::size_t e = editDistance(ref, words(hyp[i]));
    errors += e;
    total += ref.size();
    byVoice[s.utterances[i].voice].first += e;
    byVoice[s.utterances[i].voice].second += ref.size();
  }
  std::vector<double> fp, fl;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(firstPartial[i])) fp.push_back(firstPartial[i]);
    if (!std::isnan(finalAt[i])) fl.push_back(finalAt[i]);
  }
  double speechSeconds = 0;
  for (const auto& u : s.utterances) speechSeconds += u.end - u.onset;
  std::printf("%-8s %-7s %4zu utt %6.1f s  WER %5.1f%%  RTF wall %.3f cpu %.3f  load %.2f s",
              set.c_str(), o.paced ? "paced" : "unpaced", n, s.seconds(), 100.0 * double(errors) / double(total),
              run.wallSeconds / s.seconds(), run.cpuSeconds / s.seconds(), run.loadSeconds);
  if (o.paced) {
    std::printf("  first partial p50 %.0f p90 %.0f ms  final p50 %.0f p90 %.0f ms",
                1000 * percentile(fp, 0.5), 1000 * percentile(fp, 0.9), 1000 * percentile(fl, 0.5),
                1000 * percentile(fl, 0.9));
  }
  std::printf("  partials %.1f/s of speech  peak RSS %ld MB (decoder +%ld MB)\n",
              double(partials) / speechSeconds, memoryMb("VmHWM:"),
              memoryMb("VmHWM:") - run.rssBeforeMb);
  if (!o.words.empty()) reportVocabulary(s, hyp, o);
  if (byVoice.size() > 1) {
    for (const auto& [voice, ew] : byVoice) {
      std::printf("           %-6s WER %5.1f%% (%zu words)\n", voice.c_str(),
                  100.0 * double(ew.first) / double(ew.second), ew.second);
    }
  }
}

// `n` made-up names, one in five a two-word phrase: the dictionary lacks
// nearly all of them, so every word needs the pronouncer.
std::vector<std::string> madeUpNames(std::size_t n) {
  const char* syllables[] = {"ka", "lo", "ren", "dri", "vas", "mun", "tel", "zor", "qui", "bel",
                             "om", "sha", "fen", "ti", "var", "ne", "ol", "gri", "pax", "ud"};
  const std::size_t k = std::size(syllables);
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::string name = std::string(syllables[i % k]) + syllables[(i / k) % k] + syllables[(i / (k * k) + i) % k];
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    if (i % 5 == 4) name += " " + std::string(syllables[(i * 7) % k]) + syllables[(i * 3 + 1) % k];
    out.push_back(name);
  }
  return out;
}

// On a loaded model, as every session after the process's first finds it:
// how long an analyzer's start takes, and how long until the first result
// of an utterance queued at once (the decoder is made on the analysis's
// thread), with `names` as vocabulary.
std::pair<double, double> startOnce(sphinx::SphinxSpeech& speech, const Stream& stream,
                                    std::vector<std::string> names) {
  TranscriberOptions options{true, true, true};
  options.vocabulary = std::move(names);
  auto t = speech.makeTranscriber("en_US", options);
  auto analyzer = speech.makeAnalyzer({t});
  auto input = std::make_shared<InputSequence>();
  const auto t0 = Steady::now();
  if (auto f = analyzer->start(input)) {
    std::fprintf(stderr, "start failed: %s\n", f->description.c_str());
    std::exit(1);
  }
  const double started = std::chrono::duration<double>(Steady::now() - t0).count();
  Feeder feeder(*speech.bestAvailableAudioFormat({t}), *input);
  for (std::size_t at = 0; at < stream.left.size(); at += kBufferFrames) {
    feeder.push(stream, at, std::uint32_t(std::min<std::size_t>(kBufferFrames, stream.left.size() - at)));
  }
  feeder.flush();
  input->finish();
  auto first = t->results()->next();
  const double firstResult = std::chrono::duration<double>(Steady::now() - t0).count();
  if (!std::holds_alternative<TranscriptionResult>(first)) std::fprintf(stderr, "no result\n");
  analyzer->finalizeAndFinishThroughEndOfInput();
  while (std::holds_alternative<TranscriptionResult>(t->results()->next())) {
  }
  return {started, firstResult};
}

void startCost(const Stream& stream, const Options& o) {
  auto speech = std::make_shared<sphinx::SphinxSpeech>(
      std::make_shared<sphinx::ModelStore>(sphinx::ModelStoreConfig::defaults()), settingsFrom(o));
  const auto names = madeUpNames(o.startCost);
  const auto madeStart = Steady::now();
  const auto made = sphinx::Vocabulary::make(names, flite::makePronouncer().get(), -4.0);
  const double pronounced = std::chrono::duration<double>(Steady::now() - madeStart).count();
  startOnce(*speech, stream, {});  // loads the model
  std::vector<double> startNone, startWith, firstNone, firstWith;
  for (int round = 0; round < 5; ++round) {
    auto [s0, f0] = startOnce(*speech, stream, {});
    auto [s1, f1] = startOnce(*speech, stream, names);
    startNone.push_back(s0), firstNone.push_back(f0), startWith.push_back(s1), firstWith.push_back(f1);
  }
  std::printf("vocabulary of %zu entries (%zu words; pronouncing them alone %.0f ms):\n", names.size(),
              made->words().size(), 1000 * pronounced);
  std::printf("  analyzer start   p50 %.1f ms without, %.1f ms with\n", 1000 * percentile(startNone, 0.5),
              1000 * percentile(startWith, 0.5));
  std::printf("  first result     p50 %.0f ms without, %.0f ms with (the decoder made for the session)\n",
              1000 * percentile(firstNone, 0.5), 1000 * percentile(firstWith, 0.5));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--paced") {
      o.paced = true;
    } else if (a == "--fast") {
      o.fast = true;
    } else if (a == "--limit" && i + 1 < argc) {
      o.limit = std::stoul(argv[++i]);
    } else if (a == "--base" && i + 1 < argc) {
      o.base = argv[++i];
    } else if (a == "--vocabulary" && i + 1 < argc) {
      o.vocabulary = std::stoul(argv[++i]);
    } else if (a == "--interval" && i + 1 < argc) {
      o.intervalMs = std::stoi(argv[++i]);
    } else if (a == "--words" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty()) o.words.push_back(line);
      }
    } else if (a == "--finals") {
      o.finals = true;
    } else if (a == "--words-off") {
      o.wordsOff = true;
    } else if (a == "--words-weight" && i + 1 < argc) {
      o.wordsWeight = std::stod(argv[++i]);
    } else if (a == "--start-cost" && i + 1 < argc) {
      o.startCost = std::stoul(argv[++i]);
    } else if (a == "--arg" && i + 2 < argc) {
      o.args.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      o.sets.push_back(a);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.sets.empty()) {
    std::fprintf(stderr, "usage: bench_speech SET_DIR... [--paced] [--limit N] [--base defaults|tree|fast|accurate]"
                         " [--arg -name value]... [--vocabulary N] [--interval MS] [--fast]\n");
    return 2;
  }
  std::printf("decoder: base %s", o.base.c_str());
  for (const auto& [k, v] : o.args) std::printf(" %s %s", k.c_str(), v.c_str());
  std::printf("; vocabulary %zu; partial interval %d ms; session words %zu%s\n", o.vocabulary, o.intervalMs,
              o.words.size(), o.wordsOff ? " (scored only)" : "");
  if (o.startCost > 0) {
    startCost(buildStream(o.sets.front(), 1), o);
    return 0;
  }
  for (const auto& dir : o.sets) {
    Stream s = buildStream(dir, o.limit);
    if (s.utterances.empty()) continue;
    Run run = decode(s, o);
    report(dir.substr(dir.find_last_of('/') + 1), s, run, o);
  }
  return 0;
}
