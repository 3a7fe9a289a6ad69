#include "session/session.hpp"

#include <cmath>
#include <utility>

#include "platform/guard.hpp"
#include "platform/platform.hpp"
#include "processes/processes.hpp"
#include "session/meter.hpp"

namespace ostrel {

namespace {

constexpr const char* kPermissionText =
    "Could not tap the app's audio. Allow System Audio Recording for Ostrel in System Settings "
    "\xE2\x86\x92 Privacy & Security.";

constexpr const char* kStreamFaultText = "Audio capture failed for one of the app's streams";

}  // namespace

Session::Session(std::shared_ptr<platform::Platform> platform, std::string mode, EventSinkRef events,
                 std::chrono::nanoseconds meterInterval)
    : platform_(std::move(platform)),
      mode_(std::move(mode)),
      events_(std::move(events)),
      clock_(platform_->clock),
      started_(clock_->now()),
      meterInterval_(meterInterval),
      audio_(platform_->audio) {}

Session::~Session() = default;

bool Session::start(std::vector<platform::ObjectID> processes, std::string locale) {
  if (!Track::ensureAssets(*platform_, locale, events_, std::chrono::milliseconds(500), &cancellation_)) return false;
  // A parent that has gone (quit) wants nothing opened any more; between the
  // steps is where a start can give up without leaving anything half done.
  if (cancellation_.cancelled()) return false;

  // Each track runs before the source that feeds it, so no captured buffer
  // ever reaches a track that is not listening yet.
  if (mode_ == kMeetingMode && echoCancel_) {
    // A canceller the library refuses leaves the meeting without one, and
    // `started` says so.
    if (auto canceller = platform::makeEchoCanceller())
      echo_ = std::make_shared<EchoStage>(std::move(canceller), EchoPath::make(),
                                          [] { return platform::makeEchoCanceller(); });
  }
  if (healthOn_) health_ = std::make_shared<Health>(events_, mode_ == kMeetingMode);
  Track::LineFilter written;
  if (echo_) {
    // What the canceller leaves of the app's voice is faint, yet the
    // recogniser still makes words of it now and then: a line heard only
    // in the echo is not the user's.
    written = [echo = echo_](const platform::TranscriptionResult& r) { return !echo->echoOnly(r.range, r.isFinal); };
  }
  // Named once for the session, not per track.
  if (vocabulary_) {
    if (std::string message = vocabulary_->skippedMessage(); !message.empty()) events_->error("speech", message);
  }
  micTrack_ = std::make_shared<Track>(*platform_, "mic", locale, events_, std::move(written), vocabularyEntries());
  if (auto failure = micTrack_->start()) {
    events_->error("speech", "mic analyser: " + failure->description);
    return false;
  }
  if (cancellation_.cancelled()) return false;
  auto mic = Mic::make(platform_, [track = micTrack_, echo = echo_](BufferRef buffer) {
    if (!echo) {
      track->push(buffer);
    } else if (BufferRef cancelled = echo->process(*buffer)) {
      track->push(cancelled);
    }
  });
  if (health_) {
    mic->observeMeasures(Health::kFullScale,
                         [health = health_](const BufferMeasure& m) { health->micBuffer(m); });
  }
  if (auto failure = mic->start()) {
    events_->error("mic", failure->description);
    // Never stored, so stop() will not see it: withdraw the tap and the
    // change registration a failed engine start leaves behind, or every
    // failed start would leak one.
    mic->stop();
    return false;
  }
  {
    std::lock_guard lock(sources_);
    mic_ = mic;
  }

  if (mode_ == kMeetingMode && !startTap(processes, locale)) return false;
  if (cancellation_.cancelled()) return false;

  // `started` first: no `level` may come before it, however long building
  // it takes (it reads the whole catalogue).
  writeStarted(processes);
  meter_ = startMeter(*clock_, weak_from_this(), meterInterval_, events_);
  if (health_) {
    healthTimer_ = clock_->repeat(Health::kInterval, Health::kInterval,
                                  platform::guard("cmd", [weak = weak_from_this()] {
                                    if (auto self = weak.lock()) self->checkHealth();
                                  }));
  }
  return true;
}

bool Session::startTap(const std::vector<platform::ObjectID>& processes, const std::string& locale) {
  if (processes.empty()) {
    events_->error("tap", "No audio process to tap");
    return false;
  }
  sysTrack_ = std::make_shared<Track>(*platform_, "sys", locale, events_, Track::LineFilter{}, vocabularyEntries());
  if (auto failure = sysTrack_->start()) {
    events_->error("speech", "system analyser: " + failure->description);
    return false;
  }
  if (cancellation_.cancelled()) return false;
  // A stream of the app that cannot be captured leaves part of the meeting
  // unheard: the parent is told, and the rest of the capture goes on.
  auto tap = ProcessTap::make(platform_, [track = sysTrack_](BufferRef buffer) { track->push(buffer); },
                              [events = events_](std::int32_t code) { events->error("tap", kStreamFaultText, code); });
  if (health_) tap->observeMeasures([health = health_](const BufferMeasure& m) { health->sysBuffer(m); });
  tapped_ = processes;
  if (echo_) {
    tap->observeFrames([echo = echo_](const float* samples, std::size_t frames, const AudioFormat& format,
                                      std::int64_t captureTime) {
      echo->reference(samples, frames, format.channelCount, format.sampleRate, captureTime);
    });
  }
  if (auto failure = tap->start(processes)) {
    const std::string message =
        failure->where == "tap" ? kPermissionText : "Audio capture failed at " + failure->where;
    events_->error("tap", message, failure->code);
    return false;
  }
  std::lock_guard lock(sources_);
  tap_ = tap;
  return true;
}

std::vector<std::string> Session::vocabularyEntries() const {
  return vocabulary_ ? vocabulary_->entries : std::vector<std::string>{};
}

void Session::writeStarted(const std::vector<platform::ObjectID>& processes) {
  Event event{{"ev", "started"}, {"mode", mode_}, {"voiceProcessing", mic_->voiceProcessing()}};
  if (mode_ == kMeetingMode) {
    event["tapped"] = tappedList(processes, Processes::list(*platform_));
    event["echoCancel"] = echo_ != nullptr;
    if (const auto& format = tap_->format()) event["sysFormat"] = formatText(*format);
  }
  if (health_) event["health"] = true;
  if (micTrack_) {
    if (std::string model = micTrack_->finalModel(); !model.empty()) event["finalModel"] = model;
  }
  if (vocabulary_) event["vocabulary"] = vocabulary_->entries.size();
  events_->emit(event);
}

void Session::stop() {
  // The meter goes first, so no new firing starts; one already running
  // either writes its event before the sources are released here or finds
  // them released and writes nothing.
  if (meter_) meter_->cancel();
  meter_.reset();
  if (healthTimer_) healthTimer_->cancel();
  healthTimer_.reset();

  std::shared_ptr<Mic> mic;
  std::shared_ptr<ProcessTap> tap;
  {
    std::lock_guard lock(sources_);
    mic = std::exchange(mic_, nullptr);
    tap = std::exchange(tap_, nullptr);
    released_ = true;
  }
  if (mic) mic->stop();
  if (tap) tap->stop();
  // What the canceller still holds of the microphone's audio is captured
  // audio too.
  if (echo_ && micTrack_) {
    if (BufferRef rest = echo_->flush()) micTrack_->push(rest);
  }

  // Both sources are quiet now: each analyzer finishes exactly what was
  // captured. The microphone's track first.
  // One deadline for both backlogs: past it, what is still queued is
  // dropped and each analyzer ends with what it has analysed.
  // The timer holds the tracks weakly: a track keeps the clock it was made
  // on, and a cancelled timer may keep its handler as long as the clock.
  auto cut = clock_->once(Track::kBacklogLimit, [mic = std::weak_ptr<Track>(micTrack_),
                                                 sys = std::weak_ptr<Track>(sysTrack_)] {
    for (const auto& weak : {mic, sys})
      if (auto track = weak.lock()) track->cutBacklog();
  });
  if (micTrack_) micTrack_->finish();
  if (sysTrack_) sysTrack_->finish();
  cut->cancel();

  events_->emit({{"ev", "stopped"}, {"seconds", roundedSeconds(clock_->now() - started_)}});
}

bool Session::writeLevels(const std::function<void(Levels)>& write) const {
  std::lock_guard lock(sources_);
  if (released_) return false;
  write(Levels{mic_ ? mic_->level() : 0.0f, tap_ ? tap_->level() : 0.0f});
  return true;
}

void Session::checkHealth() {
  std::lock_guard lock(sources_);
  if (released_ || !health_) return;
  Health::Probe probe;
  probe.micMuted = mic_ && mic_->muted();
  probe.sysPlaying = tappedPlays();
  if (micTrack_) probe.micBacklog = micTrack_->backlog();
  if (sysTrack_) probe.sysBacklog = sysTrack_->backlog();
  health_->check(probe, clock_->now());
}

bool Session::tappedPlays() const {
  if (!audio_) return false;
  for (platform::ObjectID id : tapped_) {
    std::uint32_t running = 0;
    if (audio_->processIsRunningOutput(id, running) == platform::kNoErr && running != 0) return true;
  }
  return false;
}

std::vector<std::string> tappedList(const std::vector<platform::ObjectID>& processes,
                                    const std::vector<AudioProcess>& catalogue) {
  std::vector<std::string> out;
  for (platform::ObjectID id : processes) {
    for (const AudioProcess& p : catalogue) {
      if (p.objectID != id) continue;
      std::string entry = p.name + "#" + std::to_string(p.pid);
      if (!p.bundle.empty()) entry += " " + p.bundle;
      out.push_back(std::move(entry));
      break;
    }
  }
  return out;
}

std::string formatText(const AudioFormat& format) {
  const double rate = std::trunc(format.sampleRate);
  // Formats from a platform are finite and in range; anything else is shown
  // as 0 rather than converted with undefined behaviour.
  const long long hz = std::isfinite(rate) && std::fabs(rate) < 9.2e18 ? static_cast<long long>(rate) : 0;
  return std::to_string(hz) + " Hz, " + std::to_string(format.channelCount) + " ch";
}

double roundedSeconds(std::chrono::nanoseconds elapsed) {
  // std::round rounds halves away from zero; adding 0 turns a -0 into 0,
  // which is written as "0".
  return std::round(std::chrono::duration<double>(elapsed).count()) + 0.0;
}

}  // namespace ostrel
