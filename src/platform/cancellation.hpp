// A cancellation flag that blocking work can also be interrupted through.
//
// The one who may cancel holds it and calls cancel() from any thread; the
// work checks cancelled() between its steps, and while it blocks in a call
// that can be cut short (a download) it registers how to cut it short with
// whileBlocked(). cancel() runs that action once, at once if it comes while
// the action is registered.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace ostrel::platform {

class Cancellation {
 public:
  void cancel() {
    std::function<void()> interrupt;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      interrupt = interrupt_;
    }
    if (interrupt) interrupt();
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Registers `interrupt` until the returned guard goes; if the work has
  // already been cancelled it runs at once.
  class Registration {
   public:
    explicit Registration(Cancellation* owner) : owner_(owner) {}
    Registration(Registration&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (!owner_) return;
      std::lock_guard lock(owner_->mutex_);
      owner_->interrupt_ = nullptr;
    }

   private:
    Cancellation* owner_;
  };

  [[nodiscard]] Registration whileBlocked(std::function<void()> interrupt) {
    bool already = false;
    {
      std::lock_guard lock(mutex_);
      already = cancelled_;
      if (!already) interrupt_ = interrupt;
    }
    if (already) interrupt();
    return Registration(already ? nullptr : this);
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> interrupt_;
};

}  // namespace ostrel::platform
