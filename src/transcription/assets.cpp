// Track::ensureAssets: makes sure the speech model of a locale is installed.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/guard.hpp"
#include "platform/platform.hpp"
#include "transcription/track.hpp"

namespace ostrel {

namespace {

void emitInstalled(EventSink& events) { events.emit({{"ev", "assets"}, {"status", "installed"}}); }

void emitDownloadFailed(EventSink& events, const platform::Error& error) {
  events.error("speech", "Could not download the speech model: " + error.description);
}

// Writes the download's progress every `interval` on a thread of its own
// (the wait must not hold a pool thread) until cancelled. A cancellation
// cuts the pause short but still lets one last event out.
class Reporter {
 public:
  Reporter(std::shared_ptr<platform::AssetInstallationRequest> request,
           std::chrono::nanoseconds interval, EventSinkRef events)
      : request_(std::move(request)),
        interval_(interval),
        events_(std::move(events)),
        thread_([this] { platform::guarded("speech", [this] { run(); }); }) {}

  ~Reporter() { cancel(); }

  // Returns once the reporter has ended.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!cancelled_) {
      wake_.wait_for(lock, interval_, [&] { return cancelled_; });
      lock.unlock();
      events_->emit({{"ev", "assets"},
                     {"progress", request_->fractionCompleted()},
                     {"status", "downloading"}});
      lock.lock();
    }
  }

  std::shared_ptr<platform::AssetInstallationRequest> request_;
  std::chrono::nanoseconds interval_;
  EventSinkRef events_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace

bool Track::ensureAssets(const std::string& locale, const EventSinkRef& events,
                         std::chrono::nanoseconds interval, platform::Cancellation* cancellation) {
  auto platform = platform::current();
  platform::Speech& speech = *platform->speech;
  const platform::Modules probe{speech.makeProbe(locale)};
  platform::AssetInventory& inventory = speech.assets();

  const platform::AssetStatus status = inventory.status(probe);
  if (status == platform::AssetStatus::installed) {
    emitInstalled(*events);
    return true;
  }
  if (status == platform::AssetStatus::unsupported) {
    events->emit({{"ev", "assets"}, {"locale", locale}, {"status", "unsupported"}});
    return false;
  }

  auto answer = inventory.installationRequest(probe);
  if (auto* error = std::get_if<platform::Error>(&answer)) {
    emitDownloadFailed(*events, *error);
    return false;
  }
  auto request = std::get<std::shared_ptr<platform::AssetInstallationRequest>>(std::move(answer));
  if (!request) {
    emitInstalled(*events);
    return true;
  }

  events->emit({{"ev", "assets"}, {"progress", 0}, {"status", "downloading"}});
  std::optional<Reporter> reporter;
  try {
    reporter.emplace(request, interval, events);
  } catch (const std::system_error&) {
    // Without a thread to spare the download runs unreported.
  }
  platform::Failure failure;
  if (cancellation) {
    auto registration = cancellation->whileBlocked([request] { request->cancel(); });
    failure = request->downloadAndInstall();
  } else {
    failure = request->downloadAndInstall();
  }
  // The reporter's last event comes before the outcome, so the outcome is
  // always the last event of the call.
  if (reporter) reporter->cancel();
  if (failure) {
    emitDownloadFailed(*events, *failure);
    return false;
  }
  emitInstalled(*events);
  return true;
}

}  // namespace ostrel
