// One error policy for every thread and handler entry: work run there is
// guarded, and an exception escaping it is reported as an `error` event with
// the `where` of the part that failed, then goes no further. So no failure on
// a pool thread, a timer, a platform thread or a callback ends the process or
// passes by without a word.
//
// The report goes to the reporter installed at start-up (the dispatcher
// installs the event writer's); before that, or without one, the exception
// is still stopped, only not reported.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::platform {

using FailureReporter = std::function<void(std::string_view where, std::string_view message)>;

// Safe from any thread; replaces the reporter for reports that start later.
void setFailureReporter(FailureReporter reporter);
// Reports the exception in flight (call it from a catch block) under `where`.
void reportCurrentException(std::string_view where) noexcept;

// Runs `work()`; an exception is reported under `where` and stopped here.
template <typename Work>
void guarded(std::string_view where, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    reportCurrentException(where);
  }
}

// `work` wrapped so that every call of it runs guarded; for handlers and
// thread bodies handed to others. The result of `work` is dropped.
template <typename Work>
auto guard(std::string where, Work work) {
  return [where = std::move(where), work = std::move(work)](auto&&... args) mutable noexcept {
    guarded(where, [&] { work(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace ostrel::platform
