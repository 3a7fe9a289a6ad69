// The real clock: steady time and Asio timers on the shared pool. Each timer
// lives on a strand (its queue's, or one of its own), where its waits, its
// firings and its cancellation are serialised.
#include <atomic>

#include "platform/clock.hpp"
#include "platform/pool.hpp"

namespace ostrel::platform {

namespace {

using Steady = std::chrono::steady_clock;

PoolStrand strandFor(const SerialQueue* queue) {
  return queue ? queue->impl().strand : asio::make_strand(sharedPool().get_executor());
}

class AsioRepeating final : public std::enable_shared_from_this<AsioRepeating> {
 public:
  AsioRepeating(PoolStrand strand, Clock::Duration interval, std::function<void()> handler)
      : strand_(strand), timer_(strand), interval_(interval), handler_(std::move(handler)) {}

  void arm(Clock::Duration first) {
    next_ = Steady::now() + first;
    wait();
  }

  void cancel() {
    cancelled_ = true;
    // The timer object belongs to the strand; cancel it there.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void wait() {
    timer_.expires_at(next_);
    // The pending wait holds the timer alive; cancel() ends the chain.
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->cancelled_) return;
      self->handler_();
      if (self->cancelled_) return;
      self->next_ = nextDeadline(self->next_, self->interval_, Steady::now());
      self->wait();
    });
  }

  // A whole interval after the last deadline, so that neither the firing's
  // own time nor its wake-up delay accumulate; deadlines already passed are
  // skipped.
  static Steady::time_point nextDeadline(Steady::time_point last, Clock::Duration interval,
                                         Steady::time_point now) {
    Steady::time_point next = last + interval;
    if (next > now) return next;
    if (interval.count() <= 0) return now;
    return next + ((now - next) / interval + 1) * interval;
  }

  PoolStrand strand_;
  asio::steady_timer timer_;
  Clock::Duration interval_;
  std::function<void()> handler_;
  Steady::time_point next_;
  std::atomic<bool> cancelled_{false};
};

// What the caller holds: cancelling on release, so a dropped timer stops.
class RepeatingHandle final : public RepeatingTimer {
 public:
  explicit RepeatingHandle(std::shared_ptr<AsioRepeating> timer) : timer_(std::move(timer)) {}
  ~RepeatingHandle() override { timer_->cancel(); }
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<AsioRepeating> timer_;
};

class AsioOnce final : public Timer, public std::enable_shared_from_this<AsioOnce> {
 public:
  AsioOnce(PoolStrand strand, std::function<void()> handler)
      : strand_(strand), timer_(strand), handler_(std::move(handler)) {}

  void arm(Clock::Duration delay) {
    timer_.expires_after(delay);
    // The pending wait holds the timer alive, handle or none.
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->cancelled_) return;
      self->handler_();
    });
  }

  void cancel() override {
    cancelled_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  PoolStrand strand_;
  asio::steady_timer timer_;
  std::function<void()> handler_;
  std::atomic<bool> cancelled_{false};
};

class SteadyClock final : public Clock {
 public:
  Duration now() const override { return Steady::now().time_since_epoch(); }

  std::shared_ptr<Timer> once(Duration delay, std::function<void()> handler,
                              const SerialQueue* queue) override {
    const PoolStrand strand = strandFor(queue);
    auto timer = std::make_shared<AsioOnce>(strand, std::move(handler));
    asio::post(strand, [timer, delay] { timer->arm(delay); });
    return timer;
  }

  std::shared_ptr<RepeatingTimer> repeat(Duration first, Duration interval, std::function<void()> handler,
                                         const SerialQueue* queue) override {
    const PoolStrand strand = strandFor(queue);
    auto timer = std::make_shared<AsioRepeating>(strand, interval, std::move(handler));
    asio::post(strand, [timer, first] { timer->arm(first); });
    return std::make_shared<RepeatingHandle>(timer);
  }
};

}  // namespace

std::shared_ptr<Clock> steadyClock() {
  // Never destroyed: timers may still reach it while the process exits.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace ostrel::platform
