// The dispatcher's session commands: `start`, `stop` and the session part of
// `quit`. They run on Ear's strand; a session's start and stop block, so they
// run on the shared pool and the strand is free while they wait.
#include <limits>
#include <utility>

#include "control/await.hpp"
#include "control/ear.hpp"
#include "control/wire.hpp"
#include "processes/processes.hpp"
#include "session/locale.hpp"
#include "session/session.hpp"

namespace ostrel {

// Held by a session command for its whole run, waits included; handing it on
// when the command ends (however it ends) wakes the next one in line.
class Ear::SessionSlot {
 public:
  explicit SessionSlot(Ear* ear) : ear_(ear) {}
  SessionSlot(SessionSlot&& other) noexcept : ear_(std::exchange(other.ear_, nullptr)) {}
  SessionSlot& operator=(SessionSlot&&) = delete;
  ~SessionSlot() {
    if (ear_) ear_->handOnSessionSlot();
  }

 private:
  Ear* ear_;
};

asio::awaitable<Ear::SessionSlot> Ear::takeSessionSlot() {
  if (!sessionSlotTaken_) {
    sessionSlotTaken_ = true;
    co_return SessionSlot(this);
  }
  // A timer that never expires serves as the wake-up: handOnSessionSlot()
  // cancels it, and the slot, still taken, passes to this command.
  auto waiter = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  sessionSlotWaiters_.push_back(waiter);
  asio::error_code ignored;
  co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return SessionSlot(this);
}

void Ear::handOnSessionSlot() {
  if (sessionSlotWaiters_.empty()) {
    sessionSlotTaken_ = false;
    return;
  }
  auto next = std::move(sessionSlotWaiters_.front());
  sessionSlotWaiters_.pop_front();
  next->cancel();
}

asio::awaitable<void> Ear::start(Command command) {
  std::string mode = command.string("mode").value_or(Session::kMeetingMode);
  std::string locale = command.string("locale").value_or(currentLocaleIdentifier());

  SessionSlot slot = co_await takeSessionSlot();
  // After a quit nothing is opened any more: the parent has gone.
  if (quitting_) co_return;

  std::vector<platform::ObjectID> processes;
  if (mode == Session::kMeetingMode) {
    // A pid that does not fit a process identifier names no process: it
    // counts as not given, and the bundle decides.
    std::optional<std::int32_t> pid;
    if (auto value = command.int64("pid")) {
      if (*value >= std::numeric_limits<std::int32_t>::min() &&
          *value <= std::numeric_limits<std::int32_t>::max()) {
        pid = static_cast<std::int32_t>(*value);
      }
    }
    processes = Processes::objectIDs(pid, command.string("bundle"));
  }

  // The processes are resolved first; only then does the old session go.
  if (auto old = std::exchange(session_, nullptr)) {
    auto stopOld = [old] { old->stop(); };
    co_await onPool(stopOld);
    if (quitting_) co_return;
  }

  auto session = std::make_shared<Session>(mode, options_.meterInterval);
  // No other command reads `session_` while this one holds the session slot,
  // so the new session may sit there from the start: should its start throw,
  // whatever came up is still owned, and the next stop, start or quit stops it.
  session_ = session;
  auto startSession = [session, processes, locale] { return session->start(processes, locale); };
  const bool running = co_await onPool(startSession);
  if (!running) {
    session_.reset();
    auto stopSession = [session] { session->stop(); };
    co_await onPool(stopSession);
  }
}

asio::awaitable<void> Ear::stop() {
  SessionSlot slot = co_await takeSessionSlot();
  // Out of `session_` before its stop: a stop that throws half-way is never
  // run a second time.
  if (auto current = std::exchange(session_, nullptr)) {
    auto stopSession = [current] { current->stop(); };
    co_await onPool(stopSession);
  } else {
    Wire::emit({{"ev", "stopped"}, {"seconds", 0}});
  }
}

asio::awaitable<void> Ear::stopForQuit() {
  // A start still in progress (it holds the session slot, and its session
  // already sits in `session_`) gives up rather than making the quit wait
  // for a download and then opening the microphone for a parent that is
  // gone; starts still waiting for the slot do nothing.
  quitting_ = true;
  if (session_) session_->cancelStart();
  SessionSlot slot = co_await takeSessionSlot();
  if (session_) {
    auto stopSession = [current = session_] { current->stop(); };
    co_await onPool(stopSession);
  }
}

}  // namespace ostrel
