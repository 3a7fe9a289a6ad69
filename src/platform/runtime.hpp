// The general facilities the system's components run on: the shared worker
// pool, serial queues and repeating timers. Asio stays inside runtime.cpp and
// the few files that include "platform/pool.hpp".
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel::platform {

// Runs `work` soon on the shared worker pool; the caller does not wait.
void runOnPool(std::function<void()> work);

// A serial executor: posted work runs one item at a time, in order, on the
// shared pool.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  void post(std::function<void()> work);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Fires `handler` at now + `first` and then every `interval` at a fixed rate
// (firings missed while the pool was busy are skipped, not caught up), on
// `queue` when given, else on the shared pool (never two firings at once).
// cancel() stops further firings from starting; a firing already running
// finishes. Dropping the last reference cancels too.
class RepeatingTimer {
 public:
  using Duration = std::chrono::nanoseconds;
  static std::shared_ptr<RepeatingTimer> start(Duration first, Duration interval,
                                               std::function<void()> handler,
                                               SerialQueue* queue = nullptr);
  virtual ~RepeatingTimer() = default;
  virtual void cancel() = 0;
};

}  // namespace ostrel::platform
