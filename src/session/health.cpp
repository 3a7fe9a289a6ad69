#include "session/health.hpp"

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

// kSilenceDbfs as a peak: 10^(dB/20).
const float kSilencePeak = static_cast<float>(std::pow(10.0, Health::kSilenceDbfs / 20.0));

// Hundredths of a second, as `line` events give their times.
double seconds(std::chrono::nanoseconds t) {
  return std::round(std::chrono::duration<double>(t).count() * 100.0) / 100.0 + 0.0;
}

}  // namespace

Health::Health(EventSinkRef events, bool meeting) : events_(std::move(events)), meeting_(meeting) {}

Health::Duration Health::lengthOf(const BufferMeasure& measure) {
  if (!(measure.sampleRate > 0)) return Duration{0};
  // Whole nanoseconds: a tenth of a second at 48 kHz adds up exactly.
  return Duration{std::llround(double(measure.frames) * 1e9 / measure.sampleRate)};
}

void Health::micBuffer(const BufferMeasure& measure) {
  const Duration length = lengthOf(measure);
  std::lock_guard lock(mutex_);
  mic_.position += length;
  // A peak of exactly 0 is a buffer of exact zeros.
  mic_.quiet = measure.peak == 0.0f ? mic_.quiet + length : Duration{0};
  clip_.add(length, measure.samples, measure.fullScale);
}

void Health::sysBuffer(const BufferMeasure& measure) {
  const Duration length = lengthOf(measure);
  std::lock_guard lock(mutex_);
  sys_.position += length;
  sys_.quiet = measure.peak < kSilencePeak ? sys_.quiet + length : Duration{0};
}

void Health::check(const Probe& probe, std::chrono::nanoseconds now) {
  std::vector<Event> changes;
  {
    std::lock_guard lock(mutex_);
    const char* mic = "ok";
    if (probe.micMuted || mic_.quiet >= kZerosFor) {
      mic = "muted";
    } else if (clip_.clipping()) {
      mic = "clipping";
    } else if (probe.micBacklog > kBehindBy) {
      mic = "behind";
    }
    if (auto e = change(mic_, "mic", mic)) changes.push_back(std::move(*e));

    if (meeting_) {
      if (probe.sysPlaying) {
        quietSince_.reset();
      } else if (!quietSince_) {
        quietSince_ = now;
      }
      const char* sys = "ok";
      if (quietSince_ && now - *quietSince_ >= kGoneFor) {
        sys = "gone";
      } else if (sys_.quiet >= kSilentFor) {
        sys = "silent";
      } else if (probe.sysBacklog > kBehindBy) {
        sys = "behind";
      }
      if (auto e = change(sys_, "sys", sys)) changes.push_back(std::move(*e));
    }
  }
  // Outside the lock: a writer that waits on a full pipe must not hold up
  // the capture threads.
  for (const Event& e : changes) events_->emit(e);
}

std::optional<Event> Health::change(Stream& stream, const char* track, const char* state) {
  if (std::string_view(stream.state) == state) return std::nullopt;
  stream.state = state;
  return Event{{"ev", "health"}, {"state", state}, {"t", seconds(stream.position)}, {"track", track}};
}

void Health::ClipWindow::add(Duration length, std::uint64_t samples, std::uint64_t fullScale) {
  current_.samples += samples;
  current_.fullScale += fullScale;
  currentLength_ += length;
  // A buffer longer than a step leaves the steps it spans empty after its own.
  while (currentLength_ >= kClipStep) {
    steps_[next_] = std::exchange(current_, Step{});
    next_ = (next_ + 1) % kSteps;
    if (complete_ < kSteps) ++complete_;
    currentLength_ -= kClipStep;
  }
}

bool Health::ClipWindow::clipping() const {
  // Judged only over a whole window.
  if (complete_ < kSteps) return false;
  std::uint64_t samples = 0, fullScale = 0;
  for (const Step& s : steps_) {
    samples += s.samples;
    fullScale += s.fullScale;
  }
  return samples > 0 && double(fullScale) > kClipShare * double(samples);
}

}  // namespace ostrel
