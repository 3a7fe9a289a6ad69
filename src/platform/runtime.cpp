#include "platform/runtime.hpp"

#include <atomic>
#include <mutex>

#include "platform/pool.hpp"

namespace ostrel::platform {

asio::thread_pool& sharedPool() {
  // Blocking work (a speech-model download, an analyzer's finalisation, a
  // sound server round trip) runs on the pool too, so it has more threads
  // than cores.
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

void runOnPool(std::function<void()> work) { asio::post(sharedPool(), std::move(work)); }

struct SerialQueue::Impl {
  asio::strand<asio::thread_pool::executor_type> strand{asio::make_strand(sharedPool().get_executor())};
};

SerialQueue::SerialQueue() : impl_(std::make_unique<Impl>()) {}
SerialQueue::~SerialQueue() = default;

void SerialQueue::post(std::function<void()> work) { asio::post(impl_->strand, std::move(work)); }

namespace {

class AsioTimer final : public RepeatingTimer, public std::enable_shared_from_this<AsioTimer> {
 public:
  using Strand = asio::strand<asio::thread_pool::executor_type>;

  AsioTimer(Strand strand, Duration interval, std::function<void()> handler)
      : strand_(strand), timer_(strand), interval_(interval), handler_(std::move(handler)) {}

  void arm(Duration first) {
    next_ = std::chrono::steady_clock::now() + first;
    wait();
  }

  void cancel() override {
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
      // Fixed rate: each deadline a whole interval after the last, so the
      // time a firing takes and its wake-up delay never add up (drifting by
      // half a millisecond a firing, the meter lost a level event every two
      // minutes).
      // After a stall the firings missed are skipped, never run back to back.
      const auto now = std::chrono::steady_clock::now();
      self->next_ += self->interval_;
      if (self->next_ <= now) {
        self->next_ = self->interval_.count() > 0
                          ? self->next_ + ((now - self->next_) / self->interval_ + 1) * self->interval_
                          : now;
      }
      self->wait();
    });
  }

  Strand strand_;
  asio::steady_timer timer_;
  Duration interval_;
  std::function<void()> handler_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> cancelled_{false};
};

// What the caller holds: cancelling on release, so a dropped timer stops.
class TimerHandle final : public RepeatingTimer {
 public:
  explicit TimerHandle(std::shared_ptr<AsioTimer> timer) : timer_(std::move(timer)) {}
  ~TimerHandle() override { timer_->cancel(); }
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<AsioTimer> timer_;
};

}  // namespace

std::shared_ptr<RepeatingTimer> RepeatingTimer::start(Duration first, Duration interval,
                                                      std::function<void()> handler,
                                                      SerialQueue* queue) {
  auto strand = queue ? queue->impl().strand : asio::make_strand(sharedPool().get_executor());
  auto timer = std::make_shared<AsioTimer>(strand, interval, std::move(handler));
  asio::post(strand, [timer, first] { timer->arm(first); });
  return std::make_shared<TimerHandle>(timer);
}

}  // namespace ostrel::platform
