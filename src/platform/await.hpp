// Awaiting blocking work from a coroutine on a strand: the work runs on the
// shared pool, the strand is free for other operations meanwhile, and the
// coroutine resumes on its strand with the result (or the exception).
//
//   auto work = [session] { session->stop(); };
//   co_await onPool(work);
//
// The work must be a named object: g++ 12 destroys the captures of a lambda
// (or any braced temporary) written inside a co_await expression twice, so
// `co_await onPool([session] { ... })` would release `session` one time too
// many. onPool therefore takes an lvalue and moves the work out of it; a
// temporary is refused at compile time.
//
// Includes Asio: for the few translation units that run coroutines.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/pool.hpp"

namespace ostrel {

template <typename Work>
auto onPool(Work& work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  // The callable form keeps the lambda, and the work in it, alive in the
  // spawned frame.
  return asio::co_spawn(
      platform::sharedPool(),
      [work = std::move(work)]() mutable -> asio::awaitable<Result> {
        // co_spawn starts its body inline when called from a pool thread
        // (the strand runs on one): hop off before blocking.
        co_await asio::post(asio::use_awaitable);
        co_return work();
      },
      asio::use_awaitable);
}

template <typename Work>
  requires(!std::is_lvalue_reference_v<Work>)
void onPool(Work&&) {
  static_assert(sizeof(Work) == 0,
                "onPool: name the work in a local first; g++ 12 destroys a lambda written inside co_await twice");
}

}  // namespace ostrel
