#include "sim/virtual_clock.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

namespace ostrel::platform::sim {

struct VirtualClock::Entry {
  std::optional<SerialQueue> queue;
  std::optional<Duration> interval;  // none for a one-shot
  std::atomic<bool> cancelled{false};

  // A cancel lets the handler, and what it holds, go at once: a cancelled
  // timer the schedule still lists must not keep its owner alive.
  void cancel() {
    std::function<void()> gone;  // destroyed after the lock is let go
    std::lock_guard lock(mutex);
    cancelled = true;
    gone.swap(handler);
  }
  // Runs the handler unless cancelled; a copy runs, so a cancel from inside
  // the handler does not destroy it mid-call.
  void run() {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      current = handler;
    }
    current();
  }

  std::mutex mutex;
  std::function<void()> handler;
};

namespace {

class OnceHandle final : public Timer {
 public:
  explicit OnceHandle(std::shared_ptr<VirtualClock::Entry> entry) : entry_(std::move(entry)) {}
  void cancel() override { entry_->cancel(); }

 private:
  std::shared_ptr<VirtualClock::Entry> entry_;
};

class RepeatingHandle final : public RepeatingTimer {
 public:
  explicit RepeatingHandle(std::shared_ptr<VirtualClock::Entry> entry) : entry_(std::move(entry)) {}
  ~RepeatingHandle() override { cancel(); }
  void cancel() override { entry_->cancel(); }

 private:
  std::shared_ptr<VirtualClock::Entry> entry_;
};

std::shared_ptr<VirtualClock::Entry> makeEntry(std::function<void()> handler, const SerialQueue* queue,
                                               std::optional<Clock::Duration> interval) {
  auto entry = std::make_shared<VirtualClock::Entry>();
  entry->handler = std::move(handler);
  if (queue) entry->queue = *queue;
  entry->interval = interval;
  return entry;
}

}  // namespace

Clock::Duration VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::shared_ptr<Timer> VirtualClock::once(Duration delay, std::function<void()> handler,
                                          const SerialQueue* queue) {
  auto entry = makeEntry(std::move(handler), queue, std::nullopt);
  std::lock_guard lock(mutex_);
  schedule(now_ + std::max(delay, Duration::zero()), entry);
  return std::make_shared<OnceHandle>(entry);
}

std::shared_ptr<RepeatingTimer> VirtualClock::repeat(Duration first, Duration interval,
                                                     std::function<void()> handler, const SerialQueue* queue) {
  // A zero interval would fire without end within one advance.
  auto entry = makeEntry(std::move(handler), queue, std::max(interval, Duration(1)));
  std::lock_guard lock(mutex_);
  schedule(now_ + std::max(first, Duration::zero()), entry);
  return std::make_shared<RepeatingHandle>(entry);
}

void VirtualClock::schedule(Duration due, std::shared_ptr<Entry> entry) {
  due_.emplace(Key{due, sequence_++}, std::move(entry));
  scheduled_.notify_all();
}

std::shared_ptr<VirtualClock::Entry> VirtualClock::takeDue(Duration limit) {
  std::lock_guard lock(mutex_);
  while (!due_.empty()) {
    auto first = due_.begin();
    if (first->first.first > limit) break;
    auto entry = std::move(first->second);
    const Duration deadline = first->first.first;
    due_.erase(first);
    if (entry->cancelled) continue;
    now_ = deadline;
    // The next deadline of a repeating timer is set before it fires, so a
    // cancel from its own handler still finds it and stops it.
    if (entry->interval) schedule(deadline + *entry->interval, entry);
    return entry;
  }
  now_ = limit;
  return nullptr;
}

void VirtualClock::fire(const std::shared_ptr<Entry>& entry) {
  if (!entry->queue) {
    entry->run();
    return;
  }
  std::promise<void> done;
  entry->queue->post([&entry, &done] {
    try {
      // Cancelled between being taken and reaching the queue: skipped.
      entry->run();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // A handler's exception reaches the test that advanced the clock.
  done.get_future().get();
}

void VirtualClock::advance(Duration step) {
  std::lock_guard advancing(advancing_);
  Duration limit;
  {
    std::lock_guard lock(mutex_);
    limit = now_ + std::max(step, Duration::zero());
  }
  while (auto entry = takeDue(limit)) fire(entry);
}

std::size_t VirtualClock::pending() const {
  std::lock_guard lock(mutex_);
  return pendingLocked();
}

std::size_t VirtualClock::pendingLocked() const {
  std::size_t count = 0;
  for (const auto& [key, entry] : due_) count += entry->cancelled ? 0 : 1;
  return count;
}

bool VirtualClock::waitForPending(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return scheduled_.wait_for(lock, limit, [&] { return pendingLocked() >= count; });
}

}  // namespace ostrel::platform::sim
