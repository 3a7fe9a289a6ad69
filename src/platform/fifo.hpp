// An unbounded first-in-first-out queue between threads: the analyzer's input
// sequence and the transcriber's result sequence.
//
// The producer end never blocks (one short lock) and, once the queue is
// finished, silently discards what it is given. The consumer end blocks in
// next() until an element, the end, or a failure is there.
#pragma once

#include <condition_variable>
#include <deque>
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

  // False when the queue no longer accepts elements (finished or cancelled).
  bool yield(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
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
    if (!items_.empty()) {
      T value = std::move(items_.front());
      items_.pop_front();
      return value;
    }
    if (error_) return *error_;
    return EndOfSequence{};
  }

  // Like next(), but returns nothing at once when no element is queued and
  // the queue is still open.
  std::optional<Next> tryNext() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      T value = std::move(items_.front());
      items_.pop_front();
      return Next{std::move(value)};
    }
    if (!closed_) return std::nullopt;
    if (error_) return Next{*error_};
    return Next{EndOfSequence{}};
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void close(std::optional<Error> error, bool drop) {
    {
      std::lock_guard lock(mutex_);
      if (drop) items_.clear();
      if (closed_) return;
      closed_ = true;
      error_ = std::move(error);
    }
    ready_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  std::optional<Error> error_;
};

}  // namespace ostrel::platform
