#include "backends/two_pass/voice_activity.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::platform::twopass {

namespace {
// How fast the noise floor follows louder frames (per frame): about 3 dB a
// second, so a long stretch of speech barely lifts it, while a noisier room
// is learnt within seconds.
constexpr double kFloorRise = 0.06;
}  // namespace

VoiceActivity::VoiceActivity(VoiceActivitySettings settings)
    : settings_(settings), frameLength_(std::max(1, settings.rate / 50)) {}

std::vector<Utterance> VoiceActivity::feed(std::span<const float> samples) {
  std::vector<Utterance> ended;
  for (float s : samples) {
    const double v = std::isfinite(s) ? double(s) : 0.0;
    energy_ += v * v;
    if (++filled_ < frameLength_) continue;
    const double mean = energy_ / frameLength_;
    energy_ = 0;
    filled_ = 0;
    if (auto u = frame(10.0 * std::log10(std::max(mean, 1e-12)))) ended.push_back(*u);
  }
  return ended;
}

std::optional<Utterance> VoiceActivity::finish() {
  if (!inSpeech_) return std::nullopt;
  inSpeech_ = false;
  return Utterance{speechBegin_ * frameLength_, lastLoud_ * frameLength_};
}

std::optional<Utterance> VoiceActivity::frame(double db) {
  const std::int64_t index = frames_++;
  if (!floorSet_) {
    floor_ = db;
    floorSet_ = true;
  } else if (db < floor_) {
    floor_ = db;
  } else if (!inSpeech_) {
    floor_ += std::min(kFloorRise, db - floor_);
  }
  const bool loud = db > settings_.absolute && db > floor_ + settings_.margin;
  if (loud) {
    ++loudRun_;
    quietRun_ = 0;
    lastLoud_ = index + 1;
  } else {
    loudRun_ = 0;
    ++quietRun_;
  }
  if (!inSpeech_) {
    if (loudRun_ >= settings_.onsetFrames) {
      inSpeech_ = true;
      speechBegin_ = index + 1 - loudRun_;
    }
    return std::nullopt;
  }
  const auto longest = std::int64_t(settings_.longest * 50);
  if (quietRun_ >= settings_.hangoverFrames || index + 1 - speechBegin_ >= longest) {
    Utterance u{speechBegin_ * frameLength_, lastLoud_ * frameLength_};
    inSpeech_ = false;
    loudRun_ = 0;
    // A cut in the middle of talk goes straight on with the next utterance.
    if (loud) {
      inSpeech_ = true;
      speechBegin_ = index + 1;
      u.end = (index + 1) * frameLength_;
    }
    return u;
  }
  return std::nullopt;
}

}  // namespace ostrel::platform::twopass
