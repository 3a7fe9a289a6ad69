#include "control/startup.hpp"

#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "control/ear.hpp"
#include "control/input_loop.hpp"
#include "control/wire.hpp"
#include "platform/guard.hpp"

namespace ostrel {

namespace {

// Set by the build: sanitizer builds keep standard error, so their reports
// are seen.
constexpr bool kKeepStandardError = OSTREL_KEEP_STDERR != 0;

// The libraries we link (the sound-server client, the recogniser) can print
// diagnostics of their own, e.g. about a missing runtime directory; the
// parent reads nothing from our stderr and must get nothing there.
void silenceStandardError() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  if (null != STDERR_FILENO) ::close(null);
}

}  // namespace

void run(std::shared_ptr<platform::Platform> platform) {
  if (!kKeepStandardError) silenceStandardError();

  // A parent that closes its end of our stdout must not end us; writes then
  // fail quietly and the end of stdin brings `quit`.
  std::signal(SIGPIPE, SIG_IGN);

  // Every event of the process, whichever part writes it, goes out here.
  const EventSinkRef events = std::make_shared<LineWriter>();
  // Failures caught on any thread reach the parent as `error` events.
  platform::setFailureReporter(
      [events](std::string_view where, std::string_view message) { events->error(where, message); });

  events->emit({{"ev", "hello"}, {"pid", static_cast<std::int64_t>(::getpid())}, {"version", 1}});

  // Lives for the whole process; never destroyed.
  auto* ear = new std::shared_ptr<Ear>(std::make_shared<Ear>(Ear::Options{.platform = std::move(platform), .events = events}));

  std::thread([ear, events] {
    bool ended = false;
    platform::guarded("cmd", [&] {
      input::run(STDIN_FILENO, [ear](Command command) { (*ear)->post(std::move(command)); }, *events);
      ended = true;
    });
    // A reader that failed reads nothing more: that is the end of input.
    if (!ended) (*ear)->post(Command::quit());
  }).detach();

  // No signal is caught, so this waits for good.
  for (;;) ::pause();
}

}  // namespace ostrel
