/*
 * Starts and stops the private sound server through a shell script, runs fake apps as child
 * processes, and plays and measures test tones. PulseServer::start puts the script's settings into
 * this process's environment, so clients and children made afterwards pick them up. Capture and
 * Notices carry samples and events from callback threads to the waiting test under a mutex, while
 * Player guards its streams with the mainloop lock.
 */
#include "server.hpp"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backends/pulse/connection.hpp"

namespace ostrel::test {

namespace {

// The build knows the source tree only through its data directory.
std::string script() {
  std::string root = OSTREL_SOURCE_DATA_DIR;
  // Cuts the last path component, so /src/data leads to /src/scripts/pulse-test-server.
  root.resize(root.rfind('/'));
  return root + "/scripts/pulse-test-server";
}

// Needs the mainloop lock. The state and write callbacks are cleared first because the disconnect
// completes later, when the Stream they point to may already be gone.
void release(pa_stream* s) {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
}

}  // namespace

bool PulseServer::installed() {
  const char* flavour = std::getenv("PULSE_TEST_SERVER");
  if (flavour && std::string(flavour) == "pipewire") {
    return shell("{ command -v pipewire && command -v wireplumber && command -v pipewire-pulse && "
                 "command -v dbus-daemon; } >/dev/null 2>&1");
  }
  return shell("command -v pulseaudio >/dev/null 2>&1");
}

std::string PulseServer::start() {
  if (dir_.empty()) {
    char tmpl[] = "/tmp/ostrel-pa-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
  } else {
    stop();  // whatever a killed daemon left behind
  }
  // stderr is merged in, so a failed start can return the script's own words as the error.
  const std::string out =
      shellOutput(script() + " start " + dir_ + " " + std::to_string(getpid()) + " 2>&1");
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first equals sign: A=b=c sets A to b=c. Lines without one are passed over.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "PULSE_TEST_PID") {
      pid_ = static_cast<pid_t>(std::stol(value));
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  return pid_ > 0 ? "" : out;
}

void PulseServer::stop() {
  if (dir_.empty()) return;
  shell(script() + " stop " + dir_);
  pid_ = 0;
}

void PulseServer::signal(int sig) {
  // A pid of 0 would signal the test's own process group.
  if (pid_ > 0) ::kill(pid_, sig);
}

void PulseServer::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  // dir_ stays set, so the next start first clears up after the killed daemon.
  pid_ = 0;
}

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    // Inherited variables that env sets anew are left out, so the child gets the new value and not
    // both.
    if (!env.count(s.substr(0, s.find('=')))) envStrings.push_back(s);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The pointers are taken only now that envStrings has stopped growing, since growth could move
  // the strings.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The argument and environment arrays are built before the fork, because in the child of a
  // threaded process only async-signal-safe calls are allowed.
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the child, so that no zombie remains and the process is really gone when this returns.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string shellOutput(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  using platform::pulse::Connection;
  Connection& conn = Connection::shared();
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      Connection::Lock lock(conn);
      conn.ensureReady();
      // Read before done runs: a change that lands during the check then makes the wait below
      // return at once. The lock is not held during done, which may take it itself.
      seen = conn.generation();
    }
    if (done()) return true;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    // Changes wake us; the cap re-checks conditions that no model change
    // announces (a server coming back).
    Connection::Lock lock(conn);
    conn.waitUntil([&] { return conn.generation() != seen; }, std::min(left, milliseconds(200)));
  }
}

void Capture::append(const float* data, std::size_t n) {
  {
    std::lock_guard lock(m_);
    samples_.insert(samples_.end(), data, data + n);
  }
  cv_.notify_all();
}

bool Capture::waitForMore(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // Counts from what is held now: with 100 samples and n of 50 it waits for 150, so a take by
  // another thread meanwhile pushes the goal away.
  const std::size_t target = samples_.size() + n;
  return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= target; });
}

std::vector<float> Capture::take() {
  std::lock_guard lock(m_);
  std::vector<float> out;
  out.reserve(samples_.capacity());
  std::swap(out, samples_);
  return out;
}

std::size_t Capture::size() {
  std::lock_guard lock(m_);
  return samples_.size();
}

// Averages the power over whole windows. A tail shorter than a window is ignored, and input
// shorter than one gives 0.
double tonePower(const std::vector<float>& x, double rate, double hz, double seconds) {
  const auto window = static_cast<std::size_t>(rate * seconds);
  double tone = 0;
  std::size_t windows = 0;
  for (std::size_t start = 0; start + window <= x.size(); start += window, ++windows) {
    // Goertzel: the power of one frequency over the window.
    const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < window; ++i) {
      const double s = x[start + i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // Scaled so that a sine with whole cycles in the window gives its mean power, half the squared
    // amplitude: 0.3 gives 0.045.
    tone += 2.0 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (double(window) * double(window));
  }
  return windows ? tone / double(windows) : 0.0;
}

double toneShare(const std::vector<float>& x, double rate, double hz) {
  // Keeps whole tenths of a second: at 48000 Hz, 10000 samples are cut to 9600. A pure tone scores
  // about 1, and silence gives 0 rather than a division by zero.
  const std::size_t used = x.size() - x.size() % static_cast<std::size_t>(rate / 10);
  const double r = rms(std::vector<float>(x.begin(), x.begin() + static_cast<long>(used)));
  return r > 0 ? tonePower(x, rate, hz) / (r * r) : 0.0;
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

std::function<void()> Notices::handler() {
  // Captures the state and not this, so the handler does not touch the Notices object itself.
  return [state = state_] {
    std::lock_guard lock(state->m);
    ++state->count;
    state->lastThread = std::this_thread::get_id();
    state->cv.notify_all();
  };
}

bool Notices::waitFor(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  // The count is a running total: waitFor(2) after waitFor(1) needs one more notice, and notices
  // that came before the call count too.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->count >= n; });
}

int Notices::seen() {
  std::lock_guard lock(state_->m);
  return state_->count;
}

std::thread::id Notices::lastThread() {
  std::lock_guard lock(state_->m);
  return state_->lastThread;
}

struct Player::Impl {
  struct Stream {
    Impl* owner = nullptr;
    pa_stream* s = nullptr;
    double hz = 0;
    float amplitude = 0;
    double phase = 0;
  };

  pa_threaded_mainloop* loop = nullptr;
  std::atomic<int> underruns{0};
  pa_context* context = nullptr;
  // Callbacks hold raw pointers to the Streams; unique_ptr keeps those addresses fixed while the
  // map changes.
  std::map<int, std::unique_ptr<Stream>> streams;
  int next = 1;

  // Runs on the loop's thread and wakes a constructor or play that waits for a state change.
  static void signal(void* self) { pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0); }

  static void write(pa_stream* s, std::size_t bytes, void* self) {
    auto* st = static_cast<Stream*>(self);
    std::vector<float> buf(bytes / sizeof(float));
    for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
      buf[i] = buf[i + 1] = st->amplitude * static_cast<float>(std::sin(st->phase));
      // The phase carries over between calls, so blocks join without a click; 440 Hz moves it
      // about 0.0576 radians a frame. The 48000 must match the rate in play.
      st->phase += 2.0 * M_PI * st->hz / 48000.0;
    }
    // With no free callback the library copies the data, so buf may go out of scope.
    pa_stream_write(s, buf.data(), buf.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }
};

Player::Player(const std::string& appId) : impl_(std::make_unique<Impl>()) {
  impl_->loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(impl_->loop);
  pa_threaded_mainloop_lock(impl_->loop);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, appId.c_str());
  impl_->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(impl_->loop),
                                                appId.c_str(), props);
  pa_proplist_free(props);
  pa_context_set_state_callback(impl_->context, [](pa_context*, void* self) { Impl::signal(self); },
                                impl_.get());
  if (pa_context_connect(impl_->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
    // The wait gives up the lock while it sleeps, so the loop's thread can move the state on. A
    // failed connection ends the loop as well and leaves ok_ false.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(impl_->context)) &&
           pa_context_get_state(impl_->context) != PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(impl_->loop);
    }
  }
  ok_ = pa_context_get_state(impl_->context) == PA_CONTEXT_READY;
  pa_threaded_mainloop_unlock(impl_->loop);
}

Player::~Player() {
  pa_threaded_mainloop_lock(impl_->loop);
  for (auto& [h, st] : impl_->streams) release(st->s);
  impl_->streams.clear();
  pa_context_disconnect(impl_->context);
  pa_context_unref(impl_->context);
  // Unlocked before the stop, which waits for the loop's thread to end; that thread may need the
  // lock to get there.
  pa_threaded_mainloop_unlock(impl_->loop);
  pa_threaded_mainloop_stop(impl_->loop);
  pa_threaded_mainloop_free(impl_->loop);
}

int Player::play(double hz, float amplitude) {
  pa_threaded_mainloop_lock(impl_->loop);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  auto st = std::make_unique<Impl::Stream>();
  st->owner = impl_.get();
  st->hz = hz;
  st->amplitude = amplitude;
  st->s = pa_stream_new(impl_->context, "tone", &spec, nullptr);
  pa_stream_set_state_callback(st->s, [](pa_stream*, void* self) {
    Impl::signal(static_cast<Impl::Stream*>(self)->owner);
  }, st.get());
  pa_stream_set_write_callback(st->s, &Impl::write, st.get());
  pa_stream_set_underflow_callback(st->s, [](pa_stream*, void* self) {
    ++static_cast<Impl::Stream*>(self)->owner->underruns;
  }, st.get());
  // A second ahead, refilled every 10 ms: a tone that a busy
  // machine starves would cut gaps into what the tap should hear whole.
  pa_buffer_attr attr;
  attr.maxlength = attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // One second is 48000 frames of 8 bytes, 384000 bytes; the 10 ms below are 3840.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(1000000, &spec));
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
  int handle = -1;
  if (pa_stream_connect_playback(st->s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) == 0) {
    while (pa_stream_get_state(st->s) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(impl_->loop);
    if (pa_stream_get_state(st->s) == PA_STREAM_READY) {
      handle = impl_->next++;
      // The move keeps the Stream's address, which the callbacks hold, and empties st, so the
      // unref below is for failed streams only.
      impl_->streams.emplace(handle, std::move(st));
    }
  }
  if (st) pa_stream_unref(st->s);
  pa_threaded_mainloop_unlock(impl_->loop);
  return handle;
}

int Player::underruns() const { return impl_->underruns.load(); }

void Player::cork(int handle, bool paused) {
  pa_threaded_mainloop_lock(impl_->loop);
  auto it = impl_->streams.find(handle);
  // Returns once the request is queued, not when the server has acted on it; an unknown handle is
  // ignored.
  if (it != impl_->streams.end()) pa_operation_unref(pa_stream_cork(it->second->s, paused, nullptr, nullptr));
  pa_threaded_mainloop_unlock(impl_->loop);
}

std::uint32_t Player::index(int handle) {
  pa_threaded_mainloop_lock(impl_->loop);
  auto it = impl_->streams.find(handle);
  const std::uint32_t i = it == impl_->streams.end() ? PA_INVALID_INDEX : pa_stream_get_index(it->second->s);
  pa_threaded_mainloop_unlock(impl_->loop);
  return i;
}

void Player::end(int handle) {
  pa_threaded_mainloop_lock(impl_->loop);
  auto it = impl_->streams.find(handle);
  if (it != impl_->streams.end()) {
    release(it->second->s);
    impl_->streams.erase(it);
  }
  pa_threaded_mainloop_unlock(impl_->loop);
}

}  // namespace ostrel::test
