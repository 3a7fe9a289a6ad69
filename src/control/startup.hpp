// The process's start-up, the same for the product and for any binary that
// runs the product over another platform (the end-to-end tests' simulated
// one): the caller hands run() the platform everything runs on.
#pragma once

#include <memory>

#include "platform/platform.hpp"

namespace ostrel {

// Quiets standard error (unless this build keeps it for sanitizer reports),
// ignores SIGPIPE, writes `hello`, creates the dispatcher and starts the
// reader of standard input on a thread of its own. Then parks the calling
// thread for good: the process ends through `quit` (sent, or made from the
// end of input).
[[noreturn]] void run(std::shared_ptr<platform::Platform> platform);

}  // namespace ostrel
