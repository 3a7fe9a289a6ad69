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
//       [--interval MS] [--fast]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/converter.hpp"
#include "platform/sphinx/sphinx_speech.hpp"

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
  auto speech = std::make_shared<sphinx::SphinxSpeech>(
      std::make_shared<sphinx::ModelStore>(sphinx::ModelStoreConfig::defaults()), settingsFrom(o));
  auto t = speech->makeTranscriber("en_US", TranscriberOptions{true, o.fast, true});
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
  if (byVoice.size() > 1) {
    for (const auto& [voice, ew] : byVoice) {
      std::printf("           %-6s WER %5.1f%% (%zu words)\n", voice.c_str(),
                  100.0 * double(ew.first) / double(ew.second), ew.second);
    }
  }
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
  std::printf("; vocabulary %zu; partial interval %d ms\n", o.vocabulary, o.intervalMs);
  for (const auto& dir : o.sets) {
    Stream s = buildStream(dir, o.limit);
    if (s.utterances.empty()) continue;
    Run run = decode(s, o);
    report(dir.substr(dir.find_last_of('/') + 1), s, run, o);
  }
  return 0;
}
