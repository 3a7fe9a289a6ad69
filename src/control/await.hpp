// Awaiting blocking work from a coroutine on a strand: the work runs on the
// shared pool, the strand is free for other operations meanwhile, and the
// coroutine resumes on its strand with the result (or the exception).
//
// Includes Asio: for the few translation units that run coroutines.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/pool.hpp"

namespace ostrel {

template <typename Work>
auto onPool(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  // The callable form keeps `work` alive in the spawned frame.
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

}  // namespace ostrel
