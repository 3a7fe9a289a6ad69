// Test support for the real sound server: a private daemon started through
// scripts/pulse-test-server, fake applications as child processes, a player
// inside this process, and what the tests measure in captured audio.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

// The private daemon (PipeWire's with PULSE_TEST_SERVER=pipewire). start()
// also points this process's PULSE_SERVER at it.
class PulseServer {
 public:
  // Whether the chosen server's programs are there.
  static bool installed();
  // Empty on success, else what went wrong.
  std::string start();
  void stop();
  void kill();  // SIGKILL, as a crash would
  void signal(int sig);  // e.g. SIGSTOP / SIGCONT: a server that hangs
  const std::string& dir() const { return dir_; }
  ~PulseServer() { stop(); }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// A command run with the test's environment plus `env`; killed and reaped when
// dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void kill();

 private:
  pid_t pid_ = -1;
};

// Runs a shell command to completion; true when it exits with 0.
bool shell(const std::string& command);
// Runs a shell command and returns its standard output without the final newline.
std::string shellOutput(const std::string& command);

// Re-evaluates `done` whenever the sound server's model changes, until it
// holds or the timeout passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Mono samples arriving on some thread, awaited by the test.
class Capture {
 public:
  explicit Capture(std::size_t reserve = 48000 * 30) { samples_.reserve(reserve); }
  // Real-time safe while the reservation lasts.
  void append(const float* data, std::size_t n);
  // Waits until `n` more samples than now have arrived.
  bool waitForMore(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<float> take();  // everything so far, emptied
  std::size_t size();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<float> samples_;
};

// The mean power of the signal at `hz` (a sine of amplitude A gives A²/2)
// over windows of `window` seconds (the longer, the narrower the band), and
// its share of the signal's whole power (0..1) over 100 ms windows.
double tonePower(const std::vector<float>& x, double rate, double hz, double window = 0.1);
double toneShare(const std::vector<float>& x, double rate, double hz);
double rms(const std::vector<float>& x);

// Counts configuration notifications, which arrive on another thread and may
// outlive the test's locals: the handler shares the state it updates.
class Notices {
 public:
  std::function<void()> handler();
  bool waitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int seen();
  std::thread::id lastThread();

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::thread::id lastThread;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Playback streams of this very process, on a connection of their own: an
// application whose streams the test starts, pauses and ends at will.
class Player {
 public:
  explicit Player(const std::string& appId);
  ~Player();
  bool ok() const { return ok_; }
  // A sine stream on the default sink; its handle, or -1.
  int play(double hz, float amplitude);
  void cork(int handle, bool paused);
  // The server's index of the stream (its sink input).
  std::uint32_t index(int handle);
  void end(int handle);
  // Times a stream of this player ran dry: the fixture's own fault, not the tap's.
  int underruns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace ostrel::test
