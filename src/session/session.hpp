// Session: one capture-and-transcribe run, from a `start` command to the
// matching stop. It owns the two tracks ("mic" and, in meeting mode, "sys"),
// the microphone, the process tap and the level meter, and writes the
// `started` and `stopped` events and the errors of its start-up.
//
// start() and stop() block and run on the shared pool (the dispatcher awaits
// them); each is called once, stop() after start() returned, whatever it
// returned. The meter reads the sources' levels from its own timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/echo_stage.hpp"
#include "capture/mic.hpp"
#include "capture/process_tap.hpp"
#include "event/event_sink.hpp"
#include "platform/audio_hardware.hpp"
#include "platform/cancellation.hpp"
#include "platform/clock.hpp"
#include "platform/platform.hpp"
#include "processes/audio_process.hpp"
#include "session/health.hpp"
#include "session/vocabulary.hpp"
#include "transcription/track.hpp"

namespace ostrel {

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Levels {
    float mic = 0;
    float sys = 0;
  };

  static constexpr const char* kMeetingMode = "meeting";
  static constexpr std::chrono::milliseconds kMeterInterval{250};

  // `started` is taken now: the duration counts start-up, downloads included.
  // Runs on `platform`: its devices, its recogniser, its clock.
  Session(std::shared_ptr<platform::Platform> platform, std::string mode, EventSinkRef events,
          std::chrono::nanoseconds meterInterval = kMeterInterval);
  ~Session();

  // In meeting mode, whether the microphone's track goes through the echo
  // canceller with the tapped audio as reference (the default). Set before
  // start().
  void setEchoCancel(bool on) { echoCancel_ = on; }
  // Whether the session writes `health` events while it runs (off by
  // default: a parent that does not ask never sees one). Set before start().
  void setHealth(bool on) { healthOn_ = on; }
  // The words both tracks are to recognise for this session only; `started`
  // then counts the entries in use. Set before start().
  void setVocabulary(VocabularyList list) { vocabulary_ = std::move(list); }

  // Brings the session up in order; every failure is reported as an event
  // and answered with false. Whatever came up stays up for stop().
  bool start(std::vector<platform::ObjectID> processes, std::string locale);
  // Tears everything down in order and writes `stopped`. The analyzers get
  // Track::kBacklogLimit together to finish what was captured.
  void stop();
  // Makes a start() in progress give up soon: a model download under way is
  // aborted, nothing further is opened, and start() returns false. From any
  // thread; stop() is still called afterwards.
  void cancelStart() { cancellation_.cancel(); }

  // Calls `write` with the sources' current levels (0 for a source that is
  // absent) while holding the lock stop() takes to release the sources; once
  // stop() has released them it calls nothing and returns false. So a level
  // read before stop() began is written before `stopped`, and none after.
  // Safe from any thread while start() or stop() run.
  bool writeLevels(const std::function<void(Levels)>& write) const;

  const std::string& mode() const { return mode_; }

 private:
  bool startTap(const std::vector<platform::ObjectID>& processes, const std::string& locale);
  // One health check: reads the sources and tracks under `sources_`, so no
  // `health` event comes after stop() has released them.
  void checkHealth();
  // Whether any tapped process plays now, as the system reports it.
  bool tappedPlays() const;
  void writeStarted(const std::vector<platform::ObjectID>& processes);
  std::vector<std::string> vocabularyEntries() const;

  const std::shared_ptr<platform::Platform> platform_;
  const std::string mode_;
  const EventSinkRef events_;
  // The platform's clock, read for the length of the session: steady, so a
  // wall clock set back or forward does not change it.
  const std::shared_ptr<platform::Clock> clock_;
  const platform::Clock::Duration started_;
  const std::chrono::nanoseconds meterInterval_;

  // The meter reads `tap_` and `mic_` while stop() clears them: it reads them
  // and writes its event under this lock. The capture threads never take it.
  mutable std::mutex sources_;
  std::shared_ptr<ProcessTap> tap_;
  std::shared_ptr<Mic> mic_;
  bool released_ = false;  // stop() has taken the sources away

  bool echoCancel_ = true;
  // Present in a meeting that cancels echo: the microphone's buffers go
  // through it on their way to `micTrack_`, the tap feeds it the reference.
  std::shared_ptr<EchoStage> echo_;

  std::shared_ptr<Track> sysTrack_;
  std::shared_ptr<Track> micTrack_;
  std::shared_ptr<platform::RepeatingTimer> meter_;

  std::optional<VocabularyList> vocabulary_;
  bool healthOn_ = false;
  // Present while a session that was asked for them reports its health.
  std::shared_ptr<Health> health_;
  std::shared_ptr<platform::RepeatingTimer> healthTimer_;
  std::shared_ptr<platform::AudioHardware> audio_;
  std::vector<platform::ObjectID> tapped_;  // set by startTap, before the checks begin
  platform::Cancellation cancellation_;
};

// "Name#pid bundle" for each ID in `processes` found in `catalogue`, in the
// order of `processes`; the bundle part only when it is not empty.
std::vector<std::string> tappedList(const std::vector<platform::ObjectID>& processes,
                                    const std::vector<AudioProcess>& catalogue);
// "48000 Hz, 2 ch": the rate's whole part and the channel count.
std::string formatText(const AudioFormat& format);
// Whole seconds, halves away from zero, kept a double.
double roundedSeconds(std::chrono::nanoseconds elapsed);

}  // namespace ostrel
