// The general facilities the system's components run on: the shared worker
// pool and serial queues. Timers live with the clock (platform/clock.hpp).
// Asio stays inside the few files that include "platform/pool.hpp".
#pragma once

#include <functional>
#include <memory>

namespace ostrel::platform {

// Runs `work` soon on the shared worker pool; the caller does not wait. (The
// awaitable form, for coroutines, is onPool.)
void postToPool(std::function<void()> work);

// A serial executor: posted work runs one item at a time, in order, on the
// shared pool. Copies are handles on the same queue.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&);
  SerialQueue& operator=(const SerialQueue&);

  void post(std::function<void()> work) const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::platform
