// Asio access to the shared worker pool, for the dispatcher, the real clock
// and the few places that await work with coroutines. Includes Asio: keep it
// out of widely included headers.
#pragma once

#include <asio.hpp>

#include "platform/runtime.hpp"

namespace ostrel::platform {

// The one shared worker pool, created on first use and never destroyed (the
// process ends with _exit, so no static destructor races its threads).
asio::thread_pool& sharedPool();

using PoolStrand = asio::strand<asio::thread_pool::executor_type>;

// What a SerialQueue is: a strand of the shared pool.
struct SerialQueue::Impl {
  PoolStrand strand{asio::make_strand(sharedPool().get_executor())};
};

}  // namespace ostrel::platform
