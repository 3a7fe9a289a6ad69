// Track::ensureAssets: makes sure the speech model of a locale is installed.
#include <future>
#include <variant>

#include "control/wire.hpp"
#include "platform/platform.hpp"
#include "transcription/track.hpp"

namespace ostrel {

namespace {

void emitInstalled() { Wire::emit({{"ev", "assets"}, {"status", "installed"}}); }

void emitDownloadFailed(const platform::Error& error) {
  Wire::error("speech", "Could not download the speech model: " + error.description);
}

void emitProgress(platform::AssetInstallationRequest& request) {
  Wire::emit({{"ev", "assets"}, {"progress", request.fractionCompleted()}, {"status", "downloading"}});
}

// Writes the download's progress every `interval` of the platform's clock,
// on a queue of its own, until cancelled; a cancellation still lets one last
// event out.
class Reporter {
 public:
  Reporter(platform::Clock& clock, std::shared_ptr<platform::AssetInstallationRequest> request,
           std::chrono::nanoseconds interval)
      : request_(std::move(request)),
        timer_(clock.repeat(interval, interval, [request = request_] { emitProgress(*request); }, &queue_)) {}

  // Returns once the last event is written: it queues behind any firing
  // still running, and none starts after the cancel.
  void cancel() {
    timer_->cancel();
    std::promise<void> written;
    queue_.post([&] {
      emitProgress(*request_);
      written.set_value();
    });
    written.get_future().wait();
  }

 private:
  std::shared_ptr<platform::AssetInstallationRequest> request_;
  platform::SerialQueue queue_;
  std::shared_ptr<platform::RepeatingTimer> timer_;
};

}  // namespace

bool Track::ensureAssets(const std::string& locale, std::chrono::nanoseconds interval) {
  auto platform = platform::current();
  platform::Speech& speech = *platform->speech;
  const platform::Modules probe{speech.makeProbe(locale)};
  platform::AssetInventory& inventory = speech.assets();

  const platform::AssetStatus status = inventory.status(probe);
  if (status == platform::AssetStatus::installed) {
    emitInstalled();
    return true;
  }
  if (status == platform::AssetStatus::unsupported) {
    Wire::emit({{"ev", "assets"}, {"locale", locale}, {"status", "unsupported"}});
    return false;
  }

  auto answer = inventory.installationRequest(probe);
  if (auto* error = std::get_if<platform::Error>(&answer)) {
    emitDownloadFailed(*error);
    return false;
  }
  auto request = std::get<std::shared_ptr<platform::AssetInstallationRequest>>(std::move(answer));
  if (!request) {
    emitInstalled();
    return true;
  }

  Wire::emit({{"ev", "assets"}, {"progress", 0}, {"status", "downloading"}});
  Reporter reporter(*platform->clock, request, interval);
  const platform::Failure failure = request->downloadAndInstall();
  // The reporter's last event comes before the outcome, so the outcome is
  // always the last event of the call.
  reporter.cancel();
  if (failure) {
    emitDownloadFailed(*failure);
    return false;
  }
  emitInstalled();
  return true;
}

}  // namespace ostrel
