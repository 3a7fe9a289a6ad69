// The neural speech engine on the speech benchmark's 16 kHz sets: per set
// the word error rate, real-time factor and time per utterance on one core
// (this thread's CPU time), with the model's cold load time and the
// process's PSS with one and with two decoders; given a reference run
// (JSON lines {"set","file","text","tokens","seconds"}), the share of
// utterances whose tokens equal the reference's and its WER and time beside
// ours.
//
//   bench_neural MODEL_DIR SET_DIR... [--reference FILE.jsonl] [--limit N]
//       [--margin N] [--beam N] [--fp32] [--no-fallback] [--show] [--words FILE]
//
// Sets are folders of 16 kHz mono 16-bit WAVs with a transcripts.tsv
// (file <TAB> words). --margin N encodes the utterance plus N positions
// (20 ms each) instead of the full 30 s window; --fp32 widens the weights at
// load; --no-fallback decodes at temperature 0 only; --show prints each
// utterance's text; --words FILE gives every utterance a session
// vocabulary (one entry a line) as its prompt, as a session does, and
// reports how many of its words that the transcripts hold were heard and
// how many were written where the transcript has none.
//
// Words are compared lowercased, without punctuation, with numbers spelled
// as spoken (up to the millions) and the common titles spelled out, for our
// text, the reference's and the transcript alike; the WER "as written" keeps
// numbers and titles as they are written (the reference script's measure),
// so "10" against "ten" is an error there.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/whisper/decoder.hpp"

using namespace ostrel::backends::whisper;

namespace {

struct Args {
  std::string model;
  std::vector<std::string> sets;
  std::string reference;
  std::size_t limit = 0;
  int margin = -1;
  int beam = 1;
  bool fp32 = false;
  bool fallback = true;
  bool show = false;
  // A session vocabulary (one entry a line), given as the prompt the
  // sessions give it; its recall is reported.
  std::string words;
};

struct Clip {
  std::string file;
  std::string words;
  std::vector<float> samples;
};

struct Reference {
  std::string text;
  std::vector<int> tokens;
  double seconds = 0;
};

// The samples of a 16 kHz mono 16-bit PCM WAV; empty when it is not one.
std::vector<float> readMonoWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0) return out;
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  for (std::size_t at = 12; at + 8 <= data.size();) {
    std::uint32_t size;
    std::memcpy(&size, data.data() + at + 4, 4);
    if (data.compare(at, 4, "fmt ") == 0 && size >= 16) {
      std::memcpy(&channels, data.data() + at + 10, 2);
      std::memcpy(&rate, data.data() + at + 12, 4);
      std::memcpy(&bits, data.data() + at + 22, 2);
    } else if (data.compare(at, 4, "data") == 0) {
      if (channels != 1 || bits != 16 || rate != 16000) return out;
      std::size_t count = std::min<std::size_t>(size, data.size() - at - 8) / 2;
      out.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample;
        std::memcpy(&sample, data.data() + at + 8 + 2 * i, 2);
        out[i] = sample / 32768.0f;
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

std::string spoken(long n) {
  static const char* ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                               "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                               "eighteen", "nineteen"};
  static const char* tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (n < 20) return ones[n];
  if (n < 100) return std::string(tens[n / 10]) + (n % 10 ? std::string(" ") + ones[n % 10] : "");
  if (n < 1000) return std::string(ones[n / 100]) + " hundred" + (n % 100 ? " " + spoken(n % 100) : "");
  if (n < 1000000) return spoken(n / 1000) + " thousand" + (n % 1000 ? " " + spoken(n % 1000) : "");
  return spoken(n / 1000000) + " million" + (n % 1000000 ? " " + spoken(n % 1000000) : "");
}

std::vector<std::string> normalised(const std::string& text, bool spell = true) {
  static const std::map<std::string, std::string> titles{
      {"mr", "mister"}, {"mrs", "missus"}, {"dr", "doctor"}, {"st", "saint"}, {"ok", "okay"}};
  std::vector<std::string> out;
  std::string word;
  std::string plain = text;
  for (std::size_t at; (at = plain.find("\xE2\x80\x99")) != std::string::npos;) plain.replace(at, 3, "'");
  auto flush = [&] {
    while (!word.empty() && word.back() == '\'') word.pop_back();
    while (!word.empty() && word.front() == '\'') word.erase(word.begin());
    if (word.empty()) return;
    bool digits = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!spell) {
      out.push_back(word);
    } else if (digits && word.size() < 10) {
      std::istringstream words(spoken(std::stol(word)));
      for (std::string w; words >> w;) out.push_back(w);
    } else if (auto title = titles.find(word); title != titles.end()) {
      out.push_back(title->second);
    } else {
      out.push_back(word);
    }
    word.clear();
  };
  for (std::size_t i = 0; i < plain.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(plain[i]);
    // Thousands separators join their digits.
    bool separator = c == ',' && !word.empty() && std::isdigit(static_cast<unsigned char>(word.back())) &&
                     i + 1 < plain.size() && std::isdigit(static_cast<unsigned char>(plain[i + 1]));
    if (separator) continue;
    if (std::isalnum(c) || c == '\'' || c >= 0x80) word.push_back(static_cast<char>(std::tolower(c)));
    else flush();
  }
  flush();
  return out;
}

std::size_t wordErrors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<std::size_t> previous(hyp.size() + 1), current(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j)
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref[i - 1] != hyp[j - 1])});
    std::swap(previous, current);
  }
  return previous[hyp.size()];
}

std::vector<Clip> readSet(const std::string& dir, std::size_t limit) {
  std::vector<Clip> out;
  std::ifstream list(dir + "/transcripts.tsv");
  for (std::string line; std::getline(list, line) && (limit == 0 || out.size() < limit);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Clip clip{line.substr(0, tab), line.substr(tab + 1), readMonoWav(dir + "/" + line.substr(0, tab))};
    if (clip.samples.empty()) {
      std::fprintf(stderr, "skipped %s/%s: not 16 kHz mono 16-bit\n", dir.c_str(), clip.file.c_str());
      continue;
    }
    out.push_back(std::move(clip));
  }
  return out;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.substr(path.find_last_of('/') + 1);
}

std::map<std::string, Reference> readReference(const std::string& path) {
  std::map<std::string, Reference> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    // Its CPU time, where given, is the like of ours (one thread's).
    Reference r{j.value("text", ""), j.value("tokens", std::vector<int>{}), j.value("cpu_seconds", j.value("seconds", 0.0))};
    out[j.at("set").get<std::string>() + "/" + j.at("file").get<std::string>()] = std::move(r);
  }
  return out;
}

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

long pssKb() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (s == "--reference") a.reference = next();
    else if (s == "--limit") a.limit = std::stoul(next());
    else if (s == "--margin") a.margin = std::stoi(next());
    else if (s == "--beam") a.beam = std::stoi(next());
    else if (s == "--fp32") a.fp32 = true;
    else if (s == "--no-fallback") a.fallback = false;
    else if (s == "--show") a.show = true;
    else if (s == "--words") a.words = next();
    else if (a.model.empty()) a.model = s;
    else a.sets.push_back(s);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  if (args.model.empty() || args.sets.empty()) {
    std::fprintf(stderr, "usage: bench_neural MODEL_DIR SET_DIR... [--reference FILE.jsonl] [--limit N] "
                         "[--margin N] [--beam N] [--fp32] [--no-fallback] [--show] [--words FILE]\n");
    return 2;
  }
  long pssBefore = pssKb();
  auto loadStart = std::chrono::steady_clock::now();
  auto model = Model::load(args.model, LoadOptions{.halfPrecision = !args.fp32});
  double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  std::printf("model %s: loaded in %.3f s, %.1f MB of weights (%s), PSS %.1f MB before load, %.1f MB after\n",
              args.model.c_str(), loadSeconds, model->weightBytes() / 1e6, args.fp32 ? "fp32" : "fp16 kept",
              pssBefore / 1024.0, pssKb() / 1024.0);
  std::fflush(stdout);
  std::map<std::string, Reference> reference;
  if (!args.reference.empty()) reference = readReference(args.reference);

  TranscribeOptions options;
  options.windowMargin = args.margin;
  options.beamSize = args.beam;
  if (!args.fallback) options.temperatures = {0.0f};
  // The vocabulary's words, normalised as the transcripts are.
  std::set<std::string> vocabulary;
  if (!args.words.empty()) {
    std::ifstream in(args.words);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      options.prompt += (options.prompt.empty() ? "" : ", ") + line;
      for (auto& w : normalised(line, false)) vocabulary.insert(w);
    }
  }
  Decoder decoder(model);
  long pssOne = 0;
  std::vector<float> anyClip;
  for (const auto& dir : args.sets) {
    auto set = baseName(dir);
    auto clips = readSet(dir, args.limit);
    std::size_t refWords = 0, errors = 0, refErrors = 0, compared = 0, same = 0, fallbacks = 0;
    std::size_t writtenWords = 0, writtenErrors = 0, refWrittenErrors = 0, positions = 0;
    std::size_t spoken = 0, recalled = 0, unspoken = 0;
    double cpu = 0, audio = 0, refSeconds = 0;
    for (const auto& clip : clips) {
      double start = threadCpu();
      auto result = decoder.transcribe(clip.samples, options);
      cpu += threadCpu() - start;
      audio += clip.samples.size() / 16000.0;
      if (anyClip.empty()) anyClip = clip.samples;
      if (result.temperature > 0) ++fallbacks;
      auto truth = normalised(clip.words);
      refWords += truth.size();
      errors += wordErrors(truth, normalised(result.text));
      auto written = normalised(clip.words, false);
      writtenWords += written.size();
      writtenErrors += wordErrors(written, normalised(result.text, false));
      positions += result.encoderPositions;
      if (!vocabulary.empty()) {
        // Each vocabulary word of the transcript, heard or not; and each
        // vocabulary word written where the transcript has none of it.
        auto heard = normalised(result.text, false);
        std::multiset<std::string> said(written.begin(), written.end()), got(heard.begin(), heard.end());
        for (const auto& w : vocabulary) {
          const std::size_t s = said.count(w), g = got.count(w);
          spoken += s;
          recalled += std::min(s, g);
          if (s == 0) unspoken += g;
        }
      }
      auto found = reference.find(set + "/" + clip.file);
      if (found != reference.end()) {
        ++compared;
        same += found->second.tokens == result.tokens;
        refErrors += wordErrors(truth, normalised(found->second.text));
        refWrittenErrors += wordErrors(written, normalised(found->second.text, false));
        refSeconds += found->second.seconds;
      }
      if (args.show)
        std::printf("  %s:%s%s\n", clip.file.c_str(), result.text.c_str(),
                    found != reference.end() && found->second.tokens != result.tokens
                        ? (" | reference:" + found->second.text).c_str()
                        : "");
      std::fflush(stdout);
    }
    if (pssOne == 0) pssOne = pssKb();
    if (clips.empty()) continue;
    auto percent = [](std::size_t part, std::size_t whole) { return 100.0 * part / std::max<std::size_t>(1, whole); };
    std::printf("%-12s %3zu utt  WER %5.2f%% (as written %5.2f%%)  RTF %.3f  %.3f s/utt  %.0f positions  fallbacks %zu",
                set.c_str(), clips.size(), percent(errors, refWords), percent(writtenErrors, writtenWords), cpu / audio,
                cpu / clips.size(), static_cast<double>(positions) / clips.size(), fallbacks);
    if (!vocabulary.empty())
      std::printf("  vocabulary recalled %zu/%zu (%.2f), unspoken entries written %zu", recalled, spoken,
                  double(recalled) / std::max<std::size_t>(1, spoken), unspoken);
    if (compared > 0)
      std::printf("  | reference (%zu utt): same tokens %.1f%%  WER %5.2f%% (as written %5.2f%%)  %.3f s/utt", compared,
                  percent(same, compared), percent(refErrors, refWords), percent(refWrittenErrors, writtenWords),
                  refSeconds / compared);
    std::printf("\n");
    std::fflush(stdout);
  }
  // A second decoder decoding at the same time on its own thread, as two
  // tracks do.
  if (!anyClip.empty()) {
    Decoder second(model);
    std::thread other([&] { second.transcribe(anyClip, options); });
    decoder.transcribe(anyClip, options);
    other.join();
    std::printf("PSS: %.1f MB with one decoder, %.1f MB with two\n", pssOne / 1024.0, pssKb() / 1024.0);
  }
  return 0;
}
