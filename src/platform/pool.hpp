// Asio access to the shared worker pool, for the dispatcher and the few
// places that await work with coroutines. Includes Asio: keep it out of
// widely included headers.
#pragma once

#include <asio.hpp>

namespace ostrel::platform {

// The one shared worker pool, created on first use and never destroyed (the
// process ends with _exit, so no static destructor races its threads).
asio::thread_pool& sharedPool();

}  // namespace ostrel::platform
