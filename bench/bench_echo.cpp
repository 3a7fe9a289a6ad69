// The echo canceller on a simulated speaker meeting. The room: the far end's
// sentences (the meeting app's voice, the tap's copy) come back into the
// microphone through reverberation, late by 50, 150 or 300 ms and at 0, -6
// or -12 dB, mixed with the near end's sentences (the user). Cases: far end
// alone (echo only), near end alone, the two in turns, and double talk; a
// headset (both talking, no echo path at all) in turns and in double talk;
// and an echo path that appears mid-scene and goes again (speakers on, then
// a headset plugged in). Each run goes through the microphone's real path
// (EchoStage: capture times, reference lead, 10 ms frames, the echo path's
// detection) into PocketSphinx, a decoder started afresh for every scene as
// a session's is, forgetting what it heard in lines the session does not
// write, and is scored against the sentences' words. "first" is the recall
// of the user's first sentence (after the app's first) as a share of its
// recall without echo; "found"/"lost" when the stage began and stopped
// cancelling, in seconds after the echo appeared or went.
//
//   bench/echo/make_room.sh /tmp/room
//   bench_echo /tmp/room [--canceller product|speex+webrtc|webrtc|speex|none]
//       [--stamps path|none] [--sentences N] [--lines]
//       [--suppression 0|1|2] [--no-agnostic] [--no-extended]  (webrtc's)
//       [--mobile]  (webrtc, speex+webrtc: its mobile canceller)
//       [--linear-tail MS]  (product, speex+webrtc: the linear filter's tail)
//       [--speex-residual off|DB,DB_ACTIVE]  (speex: its residual suppression)
//       [--residual DB,DB_ACTIVE[,NOISE_DB]]  (product, speex+webrtc:
//           speexdsp's preprocessor on its filter's output)
//       [--no-webrtc-echo]  (product: the linear filter without webrtc's
//           canceller after it)
//       [--high-pass] [--ns 0..3] [--agc 1|2] (webrtc's other stages)
//       [--mobile-routing 0..4] [--no-comfort-noise]  (with --mobile)
//       [--only TEXT]   (the rows whose label holds TEXT, e.g. "turns", "150 ms")
//
// product is the product's canceller (EchoCanceller's default settings:
// speexdsp's linear filter, then webrtc's canceller), changed by the flags;
// speex+webrtc is the same with webrtc's canceller whatever the flags say;
// webrtc is webrtc's canceller alone; speex is speexdsp's canceller with its
// own preprocessor for the residual. --lines prints each microphone line,
// marked where the session would not write it.
//
// --stamps path: the reference's capture times carry the path to the
// speakers (what the server reports as playback latency), so only the
// room's few ms are left to the canceller; none: they carry nothing, and the
// canceller must find all of the delay itself.
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/echo_stage.hpp"
#include "backends/sphinx/decoder.hpp"
#include "backends/sphinx/model_layout.hpp"
#include "backends/sphinx/shared_model.hpp"

using namespace ostrel;
using ostrel::platform::EchoCanceller;
namespace sphinx = ostrel::platform::sphinx;

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kMicFrames = 1365;  // 4096 frames at 48 kHz: the mic's buffers
constexpr std::size_t kRefFrames = 160;   // the tap's 10 ms fragments
constexpr double kRefArrival = 0.02;      // the tap's copy reaches us 20 ms after capture

using Signal = std::vector<float>;
using Words = std::vector<std::string>;

struct Sentence {
  Signal dry, room;
  Words words;
};

bool readWav(const std::string& path, Signal& out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  if (bytes.size() < 44) return false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, &bytes[pos + 4], 4);
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, &bytes[pos + 8 + 2 * i], 2);
        out[i] = s / 32768.0f * 0.5f;  // headroom for the mixes
      }
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  return false;
}

Words split(const std::string& text) {
  std::istringstream in(text);
  Words w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::vector<Sentence> load(const std::string& dir, const std::string& side) {
  std::vector<Sentence> out;
  std::ifstream tsv(dir + "/" + side + ".tsv");
  for (std::string line; std::getline(tsv, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Sentence s;
    const std::string name = line.substr(0, tab);
    s.words = split(line.substr(tab + 1));
    readWav(dir + "/" + name + ".wav", s.dry);
    if (side == "far") readWav(dir + "/" + name + "-room.wav", s.room);
    out.push_back(std::move(s));
  }
  return out;
}

void add(Signal& into, const Signal& what, std::size_t at, float gain) {
  if (into.size() < at + what.size()) into.resize(at + what.size(), 0.0f);
  for (std::size_t i = 0; i < what.size(); ++i) into[at + i] += what[i] * gain;
}

// One scene: the tap's copy of the far end, and the microphone's echo and
// near end apart (their sum is what the microphone hears).
struct Scene {
  Signal far, echo, near;
  Words farWords, nearWords;
  Words firstNearWords;  // the user's first sentence
  std::size_t firstNearStart = 0, firstNearEnd = 0;
  // Where the echo path exists, in samples (the echo of what is played
  // there is heard); from `echoFrom` to `echoTo`.
  std::size_t echoFrom = 0, echoTo = 0;
  std::size_t firstEcho = 0;  // the first echoed sample of the app's speech
  void even() {
    const std::size_t n = std::max({far.size(), echo.size(), near.size()}) + kRate;
    far.resize(n, 0.0f);
    echo.resize(n, 0.0f);
    near.resize(n, 0.0f);
  }
};

enum class Case { farAlone, nearAlone, turns, doubleTalk, headsetTurns, headsetDouble, comesAndGoes };
const char* name(Case c) {
  switch (c) {
    case Case::farAlone: return "far alone";
    case Case::nearAlone: return "near alone";
    case Case::turns: return "turns";
    case Case::doubleTalk: return "double talk";
    case Case::headsetTurns: return "headset turns";
    case Case::headsetDouble: return "headset double";
    default: return "comes and goes";
  }
}
bool turnsOf(Case c) { return c == Case::turns || c == Case::headsetTurns; }
bool doubleOf(Case c) { return c == Case::doubleTalk || c == Case::headsetDouble || c == Case::comesAndGoes; }
bool headset(Case c) { return c == Case::headsetTurns || c == Case::headsetDouble || c == Case::nearAlone; }

Scene build(Case c, const std::vector<Sentence>& far, const std::vector<Sentence>& near,
            double delay, double gainDb) {
  Scene s;
  const auto gap = static_cast<std::size_t>(0.8 * kRate);
  const auto late = static_cast<std::size_t>(delay * kRate);
  const float gain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
  std::size_t at = kRate;
  const std::size_t n = std::min(far.size(), near.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool farTalks = c != Case::nearAlone;
    const bool nearTalks = c != Case::farAlone;
    if (farTalks) {
      add(s.far, far[i].dry, at, 1.0f);
      if (!headset(c)) add(s.echo, far[i].room, at + late, gain);
      s.farWords.insert(s.farWords.end(), far[i].words.begin(), far[i].words.end());
      // Comes and goes: the path appears 0.3 s into the app's third
      // sentence and goes 0.3 s into its sixth.
      if (i == 2) s.echoFrom = at + late + kRate * 3 / 10;
      if (i == 5) s.echoTo = at + late + kRate * 3 / 10;
    }
    std::size_t nearAt = at;
    if (turnsOf(c)) nearAt = at + far[i].dry.size() + late + gap;
    if (doubleOf(c)) nearAt = at + static_cast<std::size_t>(0.4 * kRate);
    if (nearTalks) {
      add(s.near, near[i].dry, nearAt, 1.0f);
      s.nearWords.insert(s.nearWords.end(), near[i].words.begin(), near[i].words.end());
      if (i == 0) {
        s.firstNearWords = near[i].words;
        s.firstNearStart = nearAt;
        s.firstNearEnd = nearAt + near[i].dry.size();
      }
    }
    std::size_t end = farTalks ? at + far[i].room.size() + late : at;
    if (nearTalks) end = std::max(end, nearAt + near[i].dry.size());
    at = end + gap;
  }
  s.even();
  if (c == Case::comesAndGoes) {
    for (std::size_t i = 0; i < s.echo.size(); ++i)
      if (i < s.echoFrom || i >= s.echoTo) s.echo[i] = 0.0f;
  } else if (!headset(c)) {
    s.echoFrom = 0;
    s.echoTo = s.echo.size();
  }
  for (std::size_t i = s.echoFrom; i < s.echoTo; ++i) {
    if (std::abs(s.echo[i]) > 1e-3f) {
      s.firstEcho = i;
      break;
    }
  }
  return s;
}

// The residual echo suppression of speexdsp's preprocessor, in dB (its
// defaults -40 and -15); `off` leaves the linear filter alone.
struct SpeexResidual {
  bool off = false;
  int suppress = -40;        // while the far end talks alone
  int suppressActive = -15;  // while the near end talks too
};

// speexdsp behind the same interface: its linear filter over 256 ms, then
// its preprocessor fed the echo state for the residual. It has no delay
// parameter: the far frame handed with each microphone frame is the one fed
// `delayMs` before the newest.
class SpeexCanceller final : public EchoCanceller {
 public:
  // Nothing when the library refuses a setting.
  static std::unique_ptr<SpeexCanceller> make(SpeexResidual residual) {
    EchoState echo(speex_echo_state_init(kFrame, 4096));
    PreprocessState pre(speex_preprocess_state_init(kFrame, kRate));
    if (!echo || !pre) return nullptr;
    int rate = kRate;
    if (speex_echo_ctl(echo.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate) != 0 ||
        speex_preprocess_ctl(pre.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echo.get()) != 0 ||
        speex_preprocess_ctl(pre.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &residual.suppress) != 0 ||
        speex_preprocess_ctl(pre.get(), SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &residual.suppressActive) != 0)
      return nullptr;
    return std::unique_ptr<SpeexCanceller>(new SpeexCanceller(residual, std::move(echo), std::move(pre)));
  }
  void far(const float* frame) override {
    history_.emplace_back(frame, frame + kFrame);
    if (history_.size() > 64) history_.pop_front();
  }
  void near(float* frame, int delayMs) override {
    const std::size_t back = static_cast<std::size_t>(std::max(delayMs, 0) / 10);
    spx_int16_t in[kFrame], ref[kFrame], out[kFrame];
    for (std::size_t i = 0; i < kFrame; ++i) {
      in[i] = static_cast<spx_int16_t>(std::clamp(frame[i], -1.0f, 1.0f) * 32767.0f);
      ref[i] = 0;
    }
    if (back < history_.size()) {
      const auto& f = history_[history_.size() - 1 - back];
      for (std::size_t i = 0; i < kFrame; ++i)
        ref[i] = static_cast<spx_int16_t>(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f);
    }
    speex_echo_cancellation(echo_.get(), in, ref, out);
    if (!residual_.off) speex_preprocess_run(pre_.get(), out);
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = out[i] / 32768.0f;
  }

 private:
  struct DestroyEcho {
    void operator()(SpeexEchoState* s) const { speex_echo_state_destroy(s); }
  };
  struct DestroyPreprocess {
    void operator()(SpeexPreprocessState* s) const { speex_preprocess_state_destroy(s); }
  };
  using EchoState = std::unique_ptr<SpeexEchoState, DestroyEcho>;
  using PreprocessState = std::unique_ptr<SpeexPreprocessState, DestroyPreprocess>;

  SpeexCanceller(const SpeexResidual& residual, EchoState echo, PreprocessState pre)
      : residual_(residual), echo_(std::move(echo)), pre_(std::move(pre)) {}

  SpeexResidual residual_;
  EchoState echo_;       // declared before pre_, which refers to it, so destroyed after
  PreprocessState pre_;
  std::deque<std::vector<float>> history_;
};

class NoCanceller final : public EchoCanceller {
 public:
  void far(const float*) override {}
  void near(float*, int) override {}
};

struct Options {
  std::string dir;
  std::string canceller = "product";
  bool stampsCarryPath = true;
  std::size_t sentences = 8;  // per side and scene
  std::string only;
  EchoCanceller::Settings settings;
  SpeexResidual residual;
  bool lines = false;
  bool alwaysCancel = false;  // no echo path detection: cancel throughout
  bool decode = true;         // --detect-only: the detector's figures alone
  std::FILE* trace = nullptr;  // --trace FILE: the detector's state after every microphone buffer
  std::string label;           // the scene's, for the trace
};

std::unique_ptr<EchoCanceller> makeCanceller(const Options& o) {
  if (o.canceller == "speex") return SpeexCanceller::make(o.residual);
  if (o.canceller == "none") return std::make_unique<NoCanceller>();
  EchoCanceller::Settings settings = o.settings;
  if (o.canceller == "webrtc") settings.linearTailMs = 0;
  if (o.canceller == "webrtc" || o.canceller == "speex+webrtc") settings.webrtcEcho = true;
  return platform::makeEchoCanceller(settings);
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Run {
  std::shared_ptr<EchoStage> stage;
  Signal out;
  double cpu = 0;        // seconds of CPU in the stage
  double maxHold = 0;    // seconds: microphone audio in minus audio out, at most
  int lead = 0;
  // When the stage began and stopped cancelling, in scene seconds (after
  // the microphone buffer that decided it).
  std::vector<std::pair<double, bool>> changes;
  double peak = 0;  // the highest correlation seen while the path was not found
};

constexpr std::int64_t kEpoch = 1'000'000'000;  // capture times start at 1 s

// Feeds the scene through an EchoStage as the platform would: microphone
// buffers of 85 ms, each after every reference fragment that has arrived by
// then.
Run runStage(const Scene& s, const Options& o, double delay) {
  Run run;
  run.stage = std::make_shared<EchoStage>(makeCanceller(o), o.alwaysCancel ? nullptr : EchoPath::make(),
                                          [&o] { return makeCanceller(o); });
  EchoStage& stage = *run.stage;
  const Signal mic = [&] {
    Signal m(s.near.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = s.near[i] + s.echo[i];
    return m;
  }();
  const double shift = o.stampsCarryPath ? delay : 0.0;
  std::size_t ref = 0;
  const AudioFormat format{double(kRate), 1, SampleType::float32, false};
  for (std::size_t at = 0; at + kMicFrames <= mic.size(); at += kMicFrames) {
    const double now = double(at + kMicFrames) / kRate;
    const double t0 = threadSeconds();
    while (ref + kRefFrames <= s.far.size() && double(ref + kRefFrames) / kRate + kRefArrival <= now) {
      const auto stamp = kEpoch + std::llround((double(ref) / kRate + shift) * 1e9);
      stage.reference(s.far.data() + ref, kRefFrames, 1, kRate, stamp);
      ref += kRefFrames;
    }
    BufferRef buffer = PCMBuffer::make(format, kMicFrames);
    std::copy(mic.begin() + at, mic.begin() + at + kMicFrames, buffer->floatChannelData()[0]);
    buffer->setFrameLength(kMicFrames);
    buffer->setCaptureTime(kEpoch + std::llround(double(at) / kRate * 1e9));
    const bool was = stage.cancelling();
    BufferRef out = stage.process(*buffer);
    run.cpu += threadSeconds() - t0;
    if (stage.cancelling() != was) run.changes.emplace_back(now, stage.cancelling());
    if (stage.path() && !stage.cancelling()) run.peak = std::max(run.peak, stage.path()->correlation());
    if (o.trace && stage.path()) {
      const EchoPath& p = *stage.path();
      std::fprintf(o.trace, "%s\t%.3f\t%.4f\t%.4f\t%.2f\t%.2f\t%.0f\t%d\t%.2f\n", o.label.c_str(), now, p.correlation(),
                   p.recentCorrelation(), p.prominence(), p.activeSeconds(), p.lagMs(), int(p.present()),
                   p.recentProminence());
    }
    if (out) {
      const float* d = out->floatChannelData()[0];
      run.out.insert(run.out.end(), d, d + out->frameLength());
    }
    run.maxHold = std::max(run.maxHold, double(at + kMicFrames - run.out.size()) / kRate);
  }
  run.lead = stage.leadMs();
  return run;
}

// One utterance's text and where the voice-activity detector heard it, in
// 16 kHz samples.
struct Utterance {
  std::int64_t start = 0, end = 0;
  std::string text;
};

// As the session decodes: a decoder started afresh, which forgets what it
// heard in a line the session does not write (`stage` says which; none for
// the microphone without a canceller).
std::vector<Utterance> utterances(sphinx::Decoder& decoder, const Signal& signal,
                                  const EchoStage* stage = nullptr) {
  decoder.restart();
  std::vector<Utterance> out;
  std::vector<std::int16_t> pcm(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(signal[i], -1.0f, 1.0f) * 32767.0f));
  bool speaking = false;
  std::int64_t since = 0;
  auto take = [&](std::int64_t at) {
    decoder.endUtterance();
    const std::string text = decoder.hypothesis();
    Utterance u{since, at, text};
    if (const auto words = decoder.words(); !words.empty()) {
      u.start = std::int64_t(words.front().startFrame) * 160;
      u.end = std::int64_t(words.back().endFrame + 1) * 160;
    }
    if (stage && stage->echoOnly(u.start, u.end)) decoder.forgetUtterance();
    if (!text.empty()) out.push_back(u);
    decoder.startUtterance();
  };
  for (std::size_t at = 0; at < pcm.size(); at += 160) {
    decoder.process(pcm.data() + at, std::min<std::size_t>(160, pcm.size() - at));
    const bool now = decoder.inSpeech();
    if (!speaking && now) since = static_cast<std::int64_t>(at);
    if (speaking && !now) take(static_cast<std::int64_t>(at));
    speaking = now;
  }
  decoder.endUtterance();
  const std::string text = decoder.hypothesis();
  if (!text.empty()) out.push_back({since, static_cast<std::int64_t>(pcm.size()), text});
  return out;
}

Words wordsOf(const std::vector<Utterance>& us) {
  Words words;
  for (const auto& u : us)
    for (const std::string& w : split(u.text)) words.push_back(w);
  return words;
}


// The microphone's lines the session writes: not those the stage heard only
// in the echo.
std::vector<Utterance> written(const std::vector<Utterance>& mic, const EchoStage& stage) {
  std::vector<Utterance> kept;
  for (const Utterance& m : mic) {
    if (!stage.echoOnly(m.start, m.end)) kept.push_back(m);
  }
  return kept;
}

// How many of `said` were heard in `heard`, each heard word used once.
std::size_t matched(Words heard, const Words& said, Words* left = nullptr) {
  std::size_t n = 0;
  for (const std::string& w : said) {
    auto it = std::find(heard.begin(), heard.end(), w);
    if (it == heard.end()) continue;
    heard.erase(it);
    ++n;
  }
  if (left) *left = heard;
  return n;
}

double energy(const Signal& s, std::size_t from, std::size_t to) {
  double e = 1e-12;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += double(s[i]) * s[i];
  return e;
}

// Where the output best matches the input, in samples (0..50 ms).
int lagOf(const Signal& in, const Signal& out) {
  int best = 0;
  double bestScore = -1e300;
  for (int lag = 0; lag <= kRate / 20; ++lag) {
    double score = 0;
    for (std::size_t i = 0; i + lag < out.size() && i < in.size(); i += 2) score += double(in[i]) * out[i + lag];
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

}  // namespace

namespace {

// Echo return loss enhancement over the 10 ms frames where only echo is
// heard: the microphone's energy there over the output's.
double erle(const Scene& s, const Signal& out) {
  double in = 1e-12, left = 1e-12;
  for (std::size_t f = 0; f + 160 <= out.size(); f += 160) {
    const double e = energy(s.echo, f, f + 160);
    if (energy(s.near, f, f + 160) > 1e-7 || e < 1e-4) continue;
    in += e;
    left += energy(out, f, f + 160);
  }
  return 10.0 * std::log10(in / left);
}

struct Row {
  std::string label;
  double erle = 0, farShare = 0, recall = 0, cleanRecall = 0, cpuMs = 0;
  // The same, of the lines the session writes.
  double writtenFarShare = 0, writtenRecall = 0;
  std::size_t farHeard = 0, junk = 0;
  int lead = 0;
  double first = -1;  // the user's first sentence: written recall over its recall without echo
  double found = -1, lost = -1;  // s after the echo appeared / went; -1: never
  int wrong = 0;  // times the stage cancelled without an echo path or stopped while it was there
  double peak = 0;  // the highest correlation while not cancelling
};

void print(const Row& r, bool echo) {
  std::printf("%-28s", r.label.c_str());
  if (echo) std::printf(" %7.1f %5zu %6.1f%% %5zu", r.erle, r.farHeard, 100 * r.farShare, r.junk);
  else std::printf(" %7s %5s %7s %5s", "-", "-", "-", "-");
  if (r.cleanRecall > 0) std::printf(" %6.1f%% %6.1f%% %6.2f", 100 * r.recall, 100 * r.cleanRecall, r.recall / r.cleanRecall);
  else std::printf(" %7s %7s %6s", "-", "-", "-");
  std::printf(" %7.2f %5d", r.cpuMs, r.lead);
  if (echo) std::printf(" %7.1f%%", 100 * r.writtenFarShare);
  else std::printf(" %8s", "-");
  if (r.cleanRecall > 0) std::printf(" %6.1f%% %6.2f", 100 * r.writtenRecall, r.writtenRecall / r.cleanRecall);
  else std::printf(" %7s %6s", "-", "-");
  if (r.first >= 0) std::printf(" %5.2f", r.first);
  else std::printf(" %5s", "-");
  if (r.found >= 0) std::printf(" %5.2f", r.found);
  else std::printf(" %5s", "-");
  if (r.lost >= 0) std::printf(" %5.2f", r.lost);
  else std::printf(" %5s", "-");
  std::printf(" %5d %5.3f\n", r.wrong, r.peak);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--canceller" && more) o.canceller = argv[++i];
    else if (a == "--stamps" && more) o.stampsCarryPath = std::string(argv[++i]) == "path";
    else if (a == "--suppression" && more) o.settings.suppression = std::atoi(argv[++i]);
    else if (a == "--no-agnostic") o.settings.delayAgnostic = false;
    else if (a == "--mobile") o.settings.mobile = true;
    else if (a == "--speex-residual" && more) {
      const std::string v = argv[++i];
      o.residual.off = v == "off";
      if (!o.residual.off) std::sscanf(v.c_str(), "%d,%d", &o.residual.suppress, &o.residual.suppressActive);
    }
    else if (a == "--linear-tail" && more) o.settings.linearTailMs = std::atoi(argv[++i]);
    else if (a == "--residual" && more)
      std::sscanf(argv[++i], "%d,%d,%d", &o.settings.residualDb, &o.settings.residualActiveDb,
                  &o.settings.residualNoiseDb);
    else if (a == "--no-webrtc-echo") o.settings.webrtcEcho = false;
    else if (a == "--high-pass") o.settings.highPass = true;
    else if (a == "--ns" && more) o.settings.noiseSuppression = std::atoi(argv[++i]);
    else if (a == "--agc" && more) o.settings.gainControl = std::atoi(argv[++i]);
    else if (a == "--mobile-routing" && more) o.settings.mobileRouting = std::atoi(argv[++i]);
    else if (a == "--no-comfort-noise") o.settings.mobileComfortNoise = false;
    else if (a == "--lines") o.lines = true;
    else if (a == "--always") o.alwaysCancel = true;
    else if (a == "--detect-only") o.decode = false;
    else if (a == "--trace" && more) o.trace = std::fopen(argv[++i], "w");
    else if (a == "--no-extended") o.settings.extendedFilter = false;
    else if (a == "--only" && more) o.only = argv[++i];
    else if (a == "--sentences" && more) o.sentences = std::strtoul(argv[++i], nullptr, 10);
    else o.dir = a;
  }
  if (o.dir.empty()) {
    std::fprintf(stderr, "usage: bench_echo ROOM_DIR [options] (see the source)\n");
    return 2;
  }
  if (!makeCanceller(o)) {
    std::fprintf(stderr, "the canceller refuses these settings\n");
    return 1;
  }
  auto far = load(o.dir, "far");
  auto near = load(o.dir, "near");
  if (far.size() > o.sentences) far.resize(o.sentences);
  if (near.size() > o.sentences) near.resize(o.sentences);
  sphinx::Decoder::silenceLibraryLog();
  const auto model = sphinx::locateModel("/usr/share/pocketsphinx/model/en-us", "en-us");
  if (!model || far.empty() || near.empty()) {
    std::fprintf(stderr, "no model or no recordings\n");
    return 1;
  }
  // The live settings over the model as the product loads it; one thread
  // decodes, so the model's decoding lock is not needed.
  auto loaded = sphinx::SharedModel::load(*model, sphinx::DecoderOptions::fast());
  if (!std::holds_alternative<std::shared_ptr<sphinx::SharedModel>>(loaded)) return 1;
  auto shared = std::get<std::shared_ptr<sphinx::SharedModel>>(loaded);
  auto opened = shared->takeDecoder();
  if (!std::holds_alternative<std::unique_ptr<sphinx::Decoder>>(opened)) return 1;
  auto& decoder = *std::get<std::unique_ptr<sphinx::Decoder>>(opened);
  const auto sentenceWords = [&](const std::vector<Utterance>& lines, std::size_t from, std::size_t to) {
    std::vector<Utterance> inside;
    for (const auto& u : lines)
      if (u.end > std::int64_t(from) && u.start < std::int64_t(to)) inside.push_back(u);
    return wordsOf(inside);
  };

  std::printf("canceller %s, capture times %s\n", o.canceller.c_str(),
              o.stampsCarryPath ? "carry the path" : "carry nothing of the path");
  std::printf("%-28s %7s %5s %7s %5s %7s %7s %6s %7s %5s %8s %7s %6s %5s %5s %5s %5s %5s\n", "case", "ERLE", "far",
              "far%", "junk", "recall", "clean", "ratio", "cpu ms/s", "lead", "w far%", "w recall", "ratio", "first",
              "found", "lost", "wrong", "peak");
  double cpu = 0, seconds = 0;
  std::map<std::pair<int, int>, std::pair<double, double>> clean;
  const double delays[] = {0.05, 0.15, 0.30};
  const double gains[] = {0, -6, -12};
  for (Case c : {Case::nearAlone, Case::headsetTurns, Case::headsetDouble, Case::farAlone, Case::turns,
                 Case::doubleTalk, Case::comesAndGoes}) {
    for (double delay : delays) {
      for (double gain : gains) {
        const bool one = c == Case::nearAlone || c == Case::headsetDouble;
        if (one && (delay != delays[0] || gain != gains[0])) continue;
        if (c == Case::headsetTurns && gain != gains[0]) continue;
        if (c == Case::comesAndGoes && gain == gains[2]) continue;
        char label[64];
        if (one) std::snprintf(label, sizeof label, "%s", name(c));
        else if (c == Case::headsetTurns) std::snprintf(label, sizeof label, "%s %3.0f ms", name(c), delay * 1000);
        else std::snprintf(label, sizeof label, "%s %3.0f ms %3.0f dB", name(c), delay * 1000, gain);
        if (std::string(label).find(o.only) == std::string::npos) continue;
        const Scene s = build(c, far, near, delay, gain);
        o.label = label;
        const Run run = runStage(s, o, delay);
        if (o.trace)
          std::fprintf(o.trace, "%s\tscene\t%.3f\t%.3f\t%.3f\n", label, double(s.firstEcho) / kRate,
                       double(s.echoFrom) / kRate, double(s.echoTo) / kRate);
        cpu += run.cpu;
        seconds += double(s.near.size()) / kRate;
        Row r;
        r.label = label;
        r.cpuMs = 1000 * run.cpu / (double(s.near.size()) / kRate);
        r.lead = run.lead;
        const auto lines = o.decode ? utterances(decoder, run.out, run.stage.get()) : std::vector<Utterance>{};
        if (o.lines)
          for (const auto& u : lines)
            std::printf("   [%6.2f-%6.2f] removed %6.1f dB, user %s: %s%s\n", u.start / 16000.0, u.end / 16000.0,
                        run.stage->removedDb(u.start, u.end).value_or(0.0),
                        energy(s.near, std::size_t(u.start), std::size_t(u.end)) > 1.0 ? "yes" : "no", u.text.c_str(),
                        run.stage->echoOnly(u.start, u.end) ? "  (not written)" : "");
        const Words heard = wordsOf(lines);
        Words rest;
        const std::size_t nearHeard = matched(heard, s.nearWords, &rest);
        r.farHeard = matched(rest, s.farWords, &rest);
        r.junk = rest.size();
        const Words kept = wordsOf(written(lines, *run.stage));
        Words keptRest;
        const std::size_t nearKept = matched(kept, s.nearWords, &keptRest);
        if (!s.farWords.empty()) {
          r.farShare = double(r.farHeard) / s.farWords.size();
          r.writtenFarShare = double(matched(keptRest, s.farWords)) / s.farWords.size();
        }
        if (!s.nearWords.empty() && o.decode) {
          r.recall = double(nearHeard) / s.nearWords.size();
          r.writtenRecall = double(nearKept) / s.nearWords.size();
          // The same near end without echo, decoded once per timeline: the
          // whole, and the first sentence.
          const auto key = std::make_pair(turnsOf(c) ? 1 : doubleOf(c) ? 2 : 0, turnsOf(c) ? int(delay * 1000) : 0);
          if (!clean.count(key)) {
            const auto cleanLines = utterances(decoder, s.near);
            clean[key] = {double(matched(wordsOf(cleanLines), s.nearWords)) / s.nearWords.size(),
                          double(matched(sentenceWords(cleanLines, s.firstNearStart, s.firstNearEnd),
                                         s.firstNearWords)) /
                              s.firstNearWords.size()};
          }
          r.cleanRecall = clean[key].first;
          const double firstKept =
              double(matched(sentenceWords(written(lines, *run.stage), s.firstNearStart, s.firstNearEnd),
                             s.firstNearWords)) /
              s.firstNearWords.size();
          if (clean[key].second > 0) r.first = firstKept / clean[key].second;
        }
        // When the stage found the path and lost it, and any wrong turn.
        const double from = double(s.firstEcho) / kRate, to = double(s.echoTo) / kRate;
        for (const auto& [at, on] : run.changes) {
          const bool echoThere = s.echoTo > s.echoFrom && at > double(s.echoFrom) / kRate && at < to;
          if (on && echoThere && r.found < 0) r.found = at - from;
          else if (!on && !echoThere && s.echoTo > s.echoFrom && at >= to && r.lost < 0) r.lost = at - to;
          else ++r.wrong;
        }
        r.peak = run.peak;
        r.erle = headset(c) ? 0 : erle(s, run.out);
        print(r, !headset(c));
        if (c == Case::nearAlone) {
          const Signal& in = s.near;
          std::printf("  added latency: output lags input by %.1f ms; audio held at most %.1f ms\n",
                      1000.0 * lagOf(in, run.out) / kRate, 1000 * run.maxHold);
        }
        std::fflush(stdout);
      }
    }
  }
  std::printf("CPU in the stage: %.2f ms per second of audio (%.2f%% of a core)\n", 1000 * cpu / seconds,
              100 * cpu / seconds);
  return 0;
}
