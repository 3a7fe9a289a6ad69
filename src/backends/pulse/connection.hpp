// The one connection of this process to the user's sound server: a libpulse
// threaded main loop and a context, created on first use, never autospawning
// a server. It keeps the Model up to date from the server's change
// subscription instead of polling, and reconnects lazily on the next call
// after the server went away.
//
// Threads: every member but shared() and the Lock requires the main-loop lock
// (take a Lock). Callers on the main-loop thread (libpulse callbacks and
// sweeps) already hold it and must not take a Lock or wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/pulse/model.hpp"
#include "platform/status.hpp"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_defer_event;
struct pa_mainloop_api;

namespace ostrel::platform::pulse {

// Owners of a record stream and of a connection context: each lets its object
// go as Connection::release and Connection::releaseContext do, on every path.
// Reset or destroyed with the connection's lock held.
struct StreamRelease {
  void operator()(pa_stream* stream) const;
};
struct ContextRelease {
  void operator()(pa_context* context) const;
};
using StreamHandle = std::unique_ptr<pa_stream, StreamRelease>;
using ContextHandle = std::unique_ptr<pa_context, ContextRelease>;

// Statuses of this backend, four-character codes like the system's own.
inline constexpr Status kBadObject = 0x216f626a;         // '!obj': no such object
inline constexpr Status kNoServer = 0x21737276;          // '!srv': sound server unreachable
inline constexpr Status kServerRefused = 0x21616363;     // '!acc': the server refuses us
inline constexpr Status kIllegalOperation = 0x6e6f7065;  // 'nope': not in this state
inline constexpr Status kStreamFailed = 0x21737472;      // '!str': the server refused a stream
inline constexpr Status kStreamTimedOut = 0x21746d6f;    // '!tmo': the server did not answer in time

// How long a call waits for the server before it gives up.
inline constexpr std::chrono::milliseconds kServerTimeout{2000};

class Connection {
 public:
  // Everything that keeps state derived from the server: told after every
  // change, on the main-loop thread with the lock held, outside any libpulse
  // callback (so it may create and release streams).
  class Client {
   public:
    virtual ~Client() = default;
    virtual void sweep() = 0;
  };

  class Lock {
   public:
    explicit Lock(Connection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Connection& c_;
  };

  // The process-wide connection, made on first use and never destroyed (its
  // main-loop thread may run until the process ends). The backend's assembly
  // asks for it and hands it to every part; the parts never ask themselves.
  static Connection& shared();

  // A ready context with a complete model, connecting first when there is
  // none or the last one failed. kNoErr, or the status of the failure after
  // at most kServerTimeout.
  Status ensureReady();
  bool ready() const;
  pa_context* context() const { return context_.get(); }
  Model& model() { return model_; }
  // Counts model changes and connection losses.
  std::uint64_t generation() const { return generation_; }

  // Waits, releasing the lock meanwhile, until `done()` or the timeout;
  // returns done(). Not on the main-loop thread.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes every waiter; for stream callbacks that a waiter watches.
  void signal();

  void attach(Client* client);
  void detach(Client* client);
  // Runs every client's sweep soon on the main-loop thread.
  void requestSweep();

  // A float32 record stream with `channels` channels at `rate`, the channel
  // positions taken from `layout` when it has as many, on `context` (by
  // default the main one); null on failure.
  StreamHandle newRecordStream(const std::string& name, std::uint32_t rate, std::uint8_t channels,
                               const Layout& layout, pa_context* context = nullptr);
  // One more connection to the same server on the same main loop, for a
  // stream that needs a client of its own; `stateCallback` hears of its states.
  // Null when there is no server now.
  ContextHandle newSideContext(void (*stateCallback)(pa_context*, void*), void* userdata);
  // Ends a connection and every stream still on it.
  static void releaseContext(pa_context* context);
  // Connects it to `source`, delivering about every `fragmentUsec`; it cannot
  // be moved: when its source or its monitored stream goes, it ends.
  // When the newest sample read from a record stream was captured, on the
  // steady clock in ns: now minus the latency the server reports (now when
  // it has not reported one yet). Main-loop thread, lock held.
  static std::int64_t captureEnd(struct pa_stream* stream);
  static bool connectRecord(pa_stream* stream, const std::string& source, std::uint64_t fragmentUsec);
  // Releases a stream safely at any state: callbacks off, disconnected, unref'd.
  static void release(pa_stream* stream);
  // The status for the context's last error.
  Status lastErrorStatus() const;

 private:
  Connection();
  void startLoop();
  ContextHandle newContext();
  void connect();
  void dropContext();
  void changed();
  void runSweep();
  void requestInfo(unsigned facility, std::uint32_t index);
  void listed();

  static void onState(pa_context* c, void* self);
  static void onEvent(pa_context* c, int type, std::uint32_t index, void* self);
  static void onDefer(::pa_mainloop_api* api, pa_defer_event* e, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_defer_event* sweepEvent_ = nullptr;
  ContextHandle context_;
  int connectError_ = 0;
  int pendingLists_ = 0;
  bool synced_ = false;
  Model model_;
  std::uint64_t generation_ = 0;
  std::vector<Client*> clients_;

  friend struct InfoCallbacks;
};

}  // namespace ostrel::platform::pulse
