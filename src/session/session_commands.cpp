#include "session/session_commands.hpp"

#include <utility>
#include <vector>

#include "platform/await.hpp"
#include "processes/processes.hpp"
#include "session/session.hpp"
#include "session/vocabulary.hpp"

namespace ostrel {

// Held by a session command for its whole run, waits included; handing it on
// when the command ends (however it ends) wakes the next one in line.
class SessionCommands::Slot {
 public:
  explicit Slot(SessionCommands* owner) : owner_(owner) {}
  Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (owner_) owner_->handOnSlot();
  }

 private:
  SessionCommands* owner_;
};

SessionCommands::SessionCommands(std::shared_ptr<platform::Platform> platform, Strand strand, EventSinkRef events,
                                 std::chrono::nanoseconds meterInterval)
    : platform_(std::move(platform)),
      strand_(std::move(strand)),
      events_(std::move(events)),
      meterInterval_(meterInterval) {}

SessionCommands::~SessionCommands() = default;

asio::awaitable<SessionCommands::Slot> SessionCommands::takeSlot() {
  if (!slotTaken_) {
    slotTaken_ = true;
    co_return Slot(this);
  }
  // A timer that never expires serves as the wake-up: handOnSlot() cancels
  // it, and the slot, still taken, passes to this command.
  auto waiter = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  slotWaiters_.push_back(waiter);
  asio::error_code ignored;
  co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return Slot(this);
}

void SessionCommands::handOnSlot() {
  if (slotWaiters_.empty()) {
    slotTaken_ = false;
    return;
  }
  auto next = std::move(slotWaiters_.front());
  slotWaiters_.pop_front();
  next->cancel();
}

asio::awaitable<void> SessionCommands::start(StartRequest request) {
  const std::string& mode = request.mode;
  const std::string& locale = request.locale;

  Slot slot = co_await takeSlot();
  // After a quit nothing is opened any more: the parent is going. The start
  // still ends the way every start does, so a parent waiting for its end
  // gets it.
  if (quitting_) {
    writeStoppedNone();
    co_return;
  }

  std::vector<platform::ObjectID> processes;
  if (mode == Session::kMeetingMode) {
    // On the pool: the catalogue read may wait on the sound server.
    auto resolve = [platform = platform_, pid = request.pid, bundle = request.bundle] {
      return Processes::objectIDs(*platform, pid, bundle);
    };
    processes = co_await onPool(resolve);
  }

  // The processes are resolved first; only then does the old session go.
  if (auto old = std::exchange(session_, nullptr)) {
    auto stopOld = [old] { old->stop(); };
    co_await onPool(stopOld);
  }
  // A quit that came during the waits above: nothing is opened.
  if (quitting_) {
    writeStoppedNone();
    co_return;
  }

  auto session = std::make_shared<Session>(platform_, mode, events_, meterInterval_);
  session->setEchoCancel(request.echoCancel);
  session->setHealth(request.health);
  if (request.vocabulary) session->setVocabulary(VocabularyList::read(*request.vocabulary));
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

asio::awaitable<void> SessionCommands::stop() {
  Slot slot = co_await takeSlot();
  // Out of `session_` before its stop: a stop that throws half-way is never
  // run a second time.
  if (auto current = std::exchange(session_, nullptr)) {
    auto stopSession = [current] { current->stop(); };
    co_await onPool(stopSession);
  } else {
    writeStoppedNone();
  }
}

void SessionCommands::writeStoppedNone() { events_->emit({{"ev", "stopped"}, {"seconds", 0}}); }

void SessionCommands::beginQuit() {
  // A start still in progress (it holds the session slot, and its session
  // already sits in `session_`) gives up rather than making the quit wait
  // for a download and then opening the microphone for a parent that is
  // going; starts still waiting for the slot open nothing.
  quitting_ = true;
  if (session_) session_->cancelStart();
}

asio::awaitable<void> SessionCommands::stopForQuit() {
  beginQuit();
  Slot slot = co_await takeSlot();
  if (session_) {
    auto stopSession = [current = session_] { current->stop(); };
    co_await onPool(stopSession);
  }
}

}  // namespace ostrel
