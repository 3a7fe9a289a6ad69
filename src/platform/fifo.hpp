// A first-in-first-out queue between threads: the analyzer's input sequence
// and the transcriber's result sequence.
//
// The producer end never blocks (one short lock) and, once the queue is
// finished, silently discards what it is given. The consumer end blocks in
// next() until an element, the end, or a failure is there. Unbounded unless
// bound() gives it a limit: then the oldest elements give way to new ones and
// their weight is counted in dropped(), as is the weight of what cancel()
// throws away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/status.hpp"

namespace ostrel::platform {

struct EndOfSequence {};

template <class T>
class Fifo {
 public:
  using Next = std::variant<T, EndOfSequence, Error>;

  using Weight = std::function<std::int64_t(const T&)>;

  // From now on the queued elements weigh at most `limit` together (the
  // newest one is always kept, whatever it weighs).
  void bound(std::int64_t limit, Weight weight) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    weight_ = std::move(weight);
  }

  // False when the queue no longer accepts elements (finished or cancelled).
  bool yield(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queued_ += weigh(value);
      items_.push_back(std::move(value));
      while (weight_ && queued_ > limit_ && items_.size() > 1) drop();
    }
    ready_.notify_one();
    return true;
  }

  // The weight of the elements waiting for the consumer now.
  std::int64_t queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

  // The weight of the elements given but never handed to the consumer.
  std::int64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  // The consumer sees the end after the elements already queued.
  void finish() { close(std::nullopt, false); }
  // The consumer sees the elements already queued, then this error.
  void fail(Error error) { close(std::move(error), false); }
  // The consumer sees the end at once; queued elements are dropped.
  void cancel() { close(std::nullopt, true); }

  Next next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) return take();
    if (error_) return *error_;
    return EndOfSequence{};
  }

  // Like next(), but returns nothing at once when no element is queued and
  // the queue is still open.
  std::optional<Next> tryNext() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return Next{take()};
    if (!closed_) return std::nullopt;
    if (error_) return Next{*error_};
    return Next{EndOfSequence{}};
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Blocks until cancel() has been called.
  void waitCancelled() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return cancelled_; });
  }

 private:
  void close(std::optional<Error> error, bool drop) {
    {
      std::lock_guard lock(mutex_);
      if (drop) {
        while (!items_.empty()) this->drop();
        cancelled_ = true;
      }
      if (!closed_) {
        closed_ = true;
        error_ = std::move(error);
      }
    }
    ready_.notify_all();
  }

  // Under mutex_.
  std::int64_t weigh(const T& value) const { return weight_ ? weight_(value) : 0; }
  T take() {
    T value = std::move(items_.front());
    items_.pop_front();
    queued_ -= weigh(value);
    return value;
  }
  void drop() {
    const std::int64_t w = weigh(items_.front());
    queued_ -= w;
    dropped_ += w;
    items_.pop_front();
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::optional<Error> error_;
  Weight weight_;
  std::int64_t limit_ = 0;
  std::int64_t queued_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace ostrel::platform
