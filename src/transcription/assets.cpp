// Track::ensureAssets: makes sure the speech model of a locale is installed.
#include <future>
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

void emitProgress(EventSink& events, platform::AssetInstallationRequest& request) {
  events.emit({{"ev", "assets"}, {"progress", request.fractionCompleted()}, {"status", "downloading"}});
}

// Writes the download's progress every `interval` of the platform's clock,
// on a queue of its own, until cancelled; a cancellation still lets one last
// event out.
class Reporter {
 public:
  Reporter(platform::Clock& clock, std::shared_ptr<platform::AssetInstallationRequest> request,
           std::chrono::nanoseconds interval, EventSinkRef events)
      : request_(std::move(request)),
        events_(std::move(events)),
        timer_(clock.repeat(interval, interval,
                            platform::guard("speech", [request = request_, events = events_] {
                              emitProgress(*events, *request);
                            }),
                            &queue_)) {}

  // Returns once the last event is written: it queues behind any firing
  // still running, and none starts after the cancel.
  void cancel() {
    timer_->cancel();
    std::promise<void> written;
    queue_.post([&] {
      emitProgress(*events_, *request_);
      written.set_value();
    });
    written.get_future().wait();
  }

 private:
  std::shared_ptr<platform::AssetInstallationRequest> request_;
  EventSinkRef events_;
  platform::SerialQueue queue_;
  std::shared_ptr<platform::RepeatingTimer> timer_;
};

}  // namespace

bool Track::ensureAssets(const platform::Platform& platform, const std::string& locale, const EventSinkRef& events,
                         std::chrono::nanoseconds interval, platform::Cancellation* cancellation) {
  platform::Speech& speech = *platform.speech;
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
  Reporter reporter(*platform.clock, request, interval, events);
  platform::Failure failure;
  if (cancellation) {
    auto registration = cancellation->whileBlocked([request] { request->cancel(); });
    failure = request->downloadAndInstall();
  } else {
    failure = request->downloadAndInstall();
  }
  // The reporter's last event comes before the outcome, so the outcome is
  // always the last event of the call.
  reporter.cancel();
  if (failure) {
    emitDownloadFailed(*events, *failure);
    return false;
  }
  emitInstalled(*events);
  return true;
}

}  // namespace ostrel
