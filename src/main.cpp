// Entry point: announce ourselves, create the dispatcher, start the reader
// of standard input and park the main thread for good. The process ends
// through `quit` (sent, or made from the end of input).
#include <csignal>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "control/ear.hpp"
#include "control/input_loop.hpp"
#include "control/wire.hpp"

namespace {

// The libraries we link (the sound-server client, the recogniser) can print
// diagnostics of their own, e.g. about a missing runtime directory; the
// parent reads nothing from our stderr and must get nothing there. Sanitizer
// builds keep it, so their reports are seen.
void silenceStandardError() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    if (null != STDERR_FILENO) ::close(null);
  }
#endif
}

}  // namespace

int main() {
  silenceStandardError();

  // A parent that closes its end of our stdout must not end us; writes then
  // fail quietly and the end of stdin brings `quit`.
  std::signal(SIGPIPE, SIG_IGN);

  ostrel::Wire::emit({{"ev", "hello"}, {"pid", static_cast<std::int64_t>(::getpid())}, {"version", 1}});

  // Lives for the whole process; never destroyed.
  auto* ear = new std::shared_ptr<ostrel::Ear>(std::make_shared<ostrel::Ear>());

  std::thread([ear] {
    ostrel::input::run(STDIN_FILENO, [ear](ostrel::Command command) { (*ear)->post(std::move(command)); });
  }).detach();

  // No signal is caught, so this waits forever.
  ::pause();
  return 0;
}
