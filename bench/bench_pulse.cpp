// Figures of the libpulse backend against a private sound server
// (scripts/pulse-test-server):
//   1. CPU of a per-app tap plus microphone capture, as process CPU seconds
//      per audio second, and heap allocations made by our code on the
//      main-loop thread meanwhile;
//   2. latency from a sample an app writes to the same sample in the tap, and
//      the part of it the tap adds beyond the moment the server plays it;
//   3. the catalogue's list with 50 fake apps;
//   4. how many pieces a second the server sends each capture stream: every
//      piece costs libpulse and our read callback a wake-up, and the server,
//      not the fragment size asked for, decides how many there are.
// Usage: bench_pulse [capture seconds, default 30]. Prints figures; never fails.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "backends/pulse/pulse_platform.hpp"
#include "processes/processes.hpp"

// GCC cannot see that these replace the global allocation functions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap allocations through operator new, counted per thread: libpulse itself
// allocates with malloc, so what shows up on its thread is ours.
static thread_local std::uint64_t tAllocations = 0;
static std::atomic<std::uint64_t>* gLoopAllocations = nullptr;
static thread_local bool tOnLoop = false;
void* operator new(std::size_t size) {
  ++tAllocations;
  if (tOnLoop && gLoopAllocations) gLoopAllocations->fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Every non-empty peek is one piece the server sent: counted per stream by
// standing in for libpulse's own peek, which the backend calls through the
// dynamic linker. Peeks run on the main-loop thread only.
struct PieceCount {
  pa_stream* stream = nullptr;
  char device[64] = "";
  std::uint64_t pieces = 0;
};
static PieceCount gPieces[8];
static std::atomic<bool> gCountPieces{false};
extern "C" int pa_stream_peek(pa_stream* s, const void** data, std::size_t* nbytes) {
  using Peek = int (*)(pa_stream*, const void**, std::size_t*);
  static const Peek real = [] {
    Peek f = nullptr;
    void* sym = dlsym(RTLD_NEXT, "pa_stream_peek");
    std::memcpy(&f, &sym, sizeof f);
    return f;
  }();
  const int r = real(s, data, nbytes);
  if (r == 0 && *nbytes > 0 && gCountPieces.load(std::memory_order_relaxed)) {
    for (auto& c : gPieces) {
      if (c.stream == s || !c.stream) {
        if (!c.stream) {
          c.stream = s;
          const char* name = pa_stream_get_device_name(s);
          std::snprintf(c.device, sizeof c.device, "%s", name ? name : "?");
        }
        ++c.pieces;
        break;
      }
    }
  }
  return r;
}

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Utime + stime of another process, in seconds.
double cpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string tok;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      f.push_back(tok);
      tok.clear();
    } else {
      tok += line[i];
    }
  }
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

struct Server {
  std::string dir;
  pid_t pid = 0;
  bool start() {
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string root = OSTREL_SOURCE_DATA_DIR;
    root.resize(root.rfind('/'));
    const std::string out = sh(root + "/scripts/pulse-test-server start " + dir + " " +
                               std::to_string(getpid()));
    std::size_t at = 0;
    while (at < out.size()) {
      const auto end = out.find('\n', at);
      const std::string line = out.substr(at, end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (line.substr(0, eq) == "PULSE_TEST_PID") {
        pid = std::stoi(line.substr(eq + 1));
      } else {
        setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
      }
    }
    return pid > 0;
  }
  ~Server() {
    std::string root = OSTREL_SOURCE_DATA_DIR;
    root.resize(root.rfind('/'));
    if (!dir.empty()) sh(root + "/scripts/pulse-test-server stop " + dir);
  }
};

pid_t spawn(std::vector<std::string> args, const std::string& prop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("PULSE_PROP=" + prop);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The object of `pid` in the catalogue, 0 while it is not there.
platform::ObjectID objectOf(platform::AudioHardware& hw, std::int32_t pid) {
  std::uint32_t size = 0;
  if (hw.processObjectListSize(size)) return 0;
  std::vector<platform::ObjectID> ids(size / 4);
  if (hw.processObjectList(size, ids.data())) return 0;
  for (std::size_t i = 0; i < size / 4; ++i) {
    std::int32_t p = 0;
    if (hw.processPID(ids[i], p) == 0 && p == pid) return ids[i];
  }
  return 0;
}

platform::ObjectID awaitObject(platform::AudioHardware& hw, std::int32_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (auto id = objectOf(hw, pid)) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

// A tap run through the same steps as the system's process tap.
struct Tap {
  platform::TapDevices& hw;
  platform::ObjectID tap = 0, device = 0;
  platform::IOProcID proc = 0;
  double rate = 0;
  bool start(platform::ObjectID process, platform::IOBlock block) {
    platform::TapDescription d;
    d.processes = {process};
    d.uuid = "bench-tap";
    d.name = "Ostrel Ear";
    StreamDescription f;
    platform::AggregateDescription a;
    a.taps.push_back({d.uuid, true});
    if (hw.createProcessTap(d, tap) || hw.tapFormat(tap, f) || hw.createAggregateDevice(a, device) ||
        hw.createIOProc(device, std::move(block), proc) || hw.startDevice(device, proc)) {
      return false;
    }
    rate = f.sampleRate;
    return true;
  }
  ~Tap() {
    hw.stopDevice(device, proc);
    hw.destroyIOProc(device, proc);
    hw.destroyAggregateDevice(device);
    hw.destroyProcessTap(tap);
  }
};

void benchCpu(platform::Platform& p, const std::string& media, double seconds, pid_t server) {
  const pid_t app = spawn({"paplay", "--client-name=Zoom", media + "/long.wav"}, "application.id=us.zoom.xos");
  const pid_t voice = spawn({"paplay", "--device=micsink", media + "/long.wav"}, "application.id=org.example.voice");
  const platform::ObjectID object = awaitObject(*p.audio, app);

  std::atomic<std::uint64_t> loopAllocations{0};
  std::atomic<std::uint64_t> tapSamples{0}, micFrames{0};
  Tap tap{*p.taps};
  const bool tapped = object && tap.start(object, [&](const platform::AudioBufferRef* b, std::size_t n) {
    tOnLoop = true;
    for (std::size_t i = 0; i < n; ++i) tapSamples.fetch_add(b[i].dataByteSize / 4, std::memory_order_relaxed);
  });
  auto mic = p.makeInputEngine();
  const AudioFormat f = mic->inputFormat();
  mic->installTap(4096, f, [&](BufferRef b) { micFrames += b->frameLength(); });
  const bool micOn = !mic->start();
  if (!tapped || !micOn) {
    std::printf("capture: could not start (tap %d, mic %d)\n", tapped, micOn);
    reap(app);
    reap(voice);
    return;
  }
  // Measure once both flow (a new player buffers up before it plays).
  while (tapSamples == 0 || micFrames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gLoopAllocations = &loopAllocations;
  gCountPieces = true;
  const std::uint64_t samples0 = tapSamples, frames0 = micFrames;
  const double cpu0 = cpuSeconds(), server0 = cpuOf(server);
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpuSeconds() - cpu0;
  const double serverCpu = cpuOf(server) - server0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  gLoopAllocations = nullptr;
  gCountPieces = false;
  const double tapAudio = double(tapSamples - samples0) / tap.rate;
  const double micAudio = double(micFrames - frames0) / f.sampleRate;
  mic->removeTap();
  mic->stop();
  reap(app);
  reap(voice);
  std::printf("capture: %.1f s wall, tap %.1f s of audio at %.0f Hz, mic %.1f s at %.0f Hz %u ch\n",
              wall, tapAudio, tap.rate, micAudio, f.sampleRate, f.channelCount);
  std::printf("capture: %.3f CPU s for %.1f s = %.2f%% of one core (goal <= 1%%)\n", cpu, wall,
              100.0 * cpu / wall);
  std::printf("capture: the sound server meanwhile: %.2f%% of one core\n", 100.0 * serverCpu / wall);
  std::printf("capture: heap allocations by our code on the main-loop thread: %llu\n",
              static_cast<unsigned long long>(loopAllocations.load()));
  for (const auto& c : gPieces) {
    if (!c.stream) break;
    std::printf("capture: %s: %.0f pieces a second from the server (goal <= 100)\n", c.device,
                double(c.pieces) / wall);
  }
}

// A player in this process whose write callback plants a short burst every
// 300 ms in silence and notes when, and when the server says it will play.
struct MarkerPlayer {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  std::uint64_t written = 0;  // frames
  std::vector<Clock::time_point> writes, plays;
  std::atomic<int> planted{0};

  static void onWrite(pa_stream* s, std::size_t bytes, void* self) {
    auto* m = static_cast<MarkerPlayer*>(self);
    const std::size_t frames = bytes / 8;
    std::vector<float> buf(frames * 2, 0.0f);
    pa_usec_t latency = 0;
    int negative = 0;
    const bool known = pa_stream_get_latency(s, &latency, &negative) == 0;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
      const std::uint64_t t = m->written + i;
      const std::uint64_t phase = t % 14400;  // 300 ms at 48 kHz
      if (phase < 480 && t >= 48000) {        // a 10 ms, 1 kHz burst after the first second
        if (phase == 0 && known && m->planted < 1000) {
          m->writes[m->planted] = now;
          m->plays[m->planted] = now + std::chrono::microseconds(latency) +
                                 std::chrono::microseconds(i * 1000000 / 48000);
          ++m->planted;
        }
        buf[2 * i] = buf[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(phase) / 48000.0));
      }
    }
    m->written += frames;
    pa_stream_write(s, buf.data(), buf.size() * 4, nullptr, 0, PA_SEEK_RELATIVE);
  }

  bool start(std::uint32_t bufferMs) {
    writes.resize(1000);
    plays.resize(1000);
    pa_threaded_mainloop_start(loop);
    pa_threaded_mainloop_lock(loop);
    ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "marker");
    pa_context_set_state_callback(ctx, [](pa_context*, void* l) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
    }, loop);
    pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) && pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(loop);
    }
    bool ok = pa_context_get_state(ctx) == PA_CONTEXT_READY;
    if (ok) {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
      stream = pa_stream_new(ctx, "markers", &spec, nullptr);
      pa_stream_set_write_callback(stream, &MarkerPlayer::onWrite, this);
      pa_buffer_attr attr;
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(bufferMs * 1000ull, &spec));
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                        PA_STREAM_AUTO_TIMING_UPDATE);
      ok = pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) == 0;
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }
  ~MarkerPlayer() {
    pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void benchLatency(platform::Platform& p, std::uint32_t bufferMs) {
  MarkerPlayer player;
  if (!player.start(bufferMs)) {
    std::printf("latency: the player did not start\n");
    return;
  }
  const platform::ObjectID self = awaitObject(*p.audio, getpid());
  std::vector<Clock::time_point> arrivals(1000);
  std::atomic<int> arrived{0};
  int quiet = 0;
  Tap tap{*p.taps};
  // The first loud sample after at least 100 ms of quiet is a burst's start.
  const bool ok = self && tap.start(self, [&](const platform::AudioBufferRef* b, std::size_t n) {
    const auto now = Clock::now();
    for (std::size_t k = 0; k < n; ++k) {
      const auto* x = static_cast<const float*>(b[k].data);
      for (std::size_t i = 0; x && i < b[k].dataByteSize / 4; ++i) {
        if (std::fabs(x[i]) > 0.2f) {
          if (quiet > 4800 && arrived < 1000) arrivals[arrived++] = now;
          quiet = 0;
        } else {
          ++quiet;
        }
      }
    }
  });
  if (!ok) {
    std::printf("latency: the tap did not start\n");
    return;
  }
  while (arrived < 20) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Each burst is paired with the one the server meant to play nearest to
  // its arrival: bursts are 300 ms apart, far more than the tap adds.
  std::vector<double> endToEnd, beyondPlay;
  const int planted = player.planted;
  for (int i = 0; i < arrived; ++i) {
    int best = -1;
    for (int w = 0; w < planted; ++w) {
      if (best < 0 || std::chrono::abs(arrivals[i] - player.plays[w]) <
                          std::chrono::abs(arrivals[i] - player.plays[best])) {
        best = w;
      }
    }
    if (best < 0) continue;
    endToEnd.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - player.writes[best]).count());
    beyondPlay.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - player.plays[best]).count());
  }
  if (endToEnd.empty()) return;
  std::printf("latency (app buffer %u ms): written -> in tap median %.1f ms, max %.1f ms; "
              "beyond the server's play time median %.1f ms (%zu bursts)\n",
              bufferMs, median(endToEnd), *std::max_element(endToEnd.begin(), endToEnd.end()),
              median(beyondPlay), endToEnd.size());
}

void benchList(platform::Platform& platform, const std::string& media) {
  // One at a time: a burst of connections overflows the server's listen
  // queue and the surplus is refused.
  std::vector<pid_t> apps;
  for (int i = 0; i < 50; ++i) {
    apps.push_back(spawn({"paplay", "--client-name=App " + std::to_string(i), media + "/long.wav"},
                         "application.id=org.example.app" + std::to_string(i)));
    awaitObject(*platform.audio, apps.back());
  }
  std::vector<double> times;
  std::size_t listed = 0;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    listed = Processes::list(platform).size();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("list: %zu processes, median %.2f ms, max %.2f ms per list()\n", listed, median(times),
              *std::max_element(times.begin(), times.end()));
  for (pid_t a : apps) reap(a);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  signal(SIGPIPE, SIG_IGN);
  Server server;
  if (sh("command -v pulseaudio").empty() || !server.start()) {
    std::printf("no private sound server (is pulseaudio installed?)\n");
    return 0;
  }
  const std::string media = server.dir + "/media";
  sh("mkdir -p " + media + " && sox -n -r 48000 -c 2 -b 16 " + media + "/long.wav synth " +
     std::to_string(int(seconds) + 30) + " sine 440 vol 0.3");

  auto platform = platform::makeDefault();
  benchCpu(*platform, media, seconds, server.pid);
  benchLatency(*platform, 20);
  benchLatency(*platform, 200);
  benchList(*platform, media);
  std::fflush(stdout);
  _exit(0);  // the worker pool and main-loop threads stay up to the end
}
