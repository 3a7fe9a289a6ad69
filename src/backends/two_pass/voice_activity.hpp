// Where speech begins and ends in a stream, from its energy alone: for the
// languages that only the final pass knows, which has no live recogniser to
// end the utterances. Pure: fed 16 kHz mono samples in order, it says when
// an utterance has ended and which samples it spans.
//
// 20 ms frames; a frame is loud when it stands `margin` dB above the noise
// floor (which follows the quietest frames, rising slowly) and above an
// absolute floor. Speech begins after `onset` loud frames in a row (a click
// is not speech) and ends after `hangover` of quiet; an utterance longer
// than `longest` is cut so that its line still comes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::platform::twopass {

struct VoiceActivitySettings {
  int rate = 16000;
  double margin = 10.0;      // dB above the noise floor
  double absolute = -55.0;   // dBFS below which nothing is speech
  int onsetFrames = 3;       // 60 ms
  int hangoverFrames = 25;   // 0.5 s
  double longest = 20.0;     // seconds
};

struct Utterance {
  std::int64_t begin = 0;  // the first loud sample's frame start
  std::int64_t end = 0;    // past the last loud frame
};

class VoiceActivity {
 public:
  explicit VoiceActivity(VoiceActivitySettings settings = {});

  // Feeds the next samples; returns the utterances that ended within them.
  std::vector<Utterance> feed(std::span<const float> samples);
  // At the end of the stream: the utterance still open, if any.
  std::optional<Utterance> finish();

  bool inSpeech() const { return inSpeech_; }
  double noiseFloor() const { return floor_; }

 private:
  std::optional<Utterance> frame(double db);

  VoiceActivitySettings settings_;
  int frameLength_;
  double energy_ = 0;  // of the frame being filled
  int filled_ = 0;
  std::int64_t frames_ = 0;  // frames completed
  double floor_ = -90.0;
  bool floorSet_ = false;
  int loudRun_ = 0;
  int quietRun_ = 0;
  bool inSpeech_ = false;
  std::int64_t speechBegin_ = 0;  // in frames
  std::int64_t lastLoud_ = 0;     // frame index past the last loud one
};

}  // namespace ostrel::platform::twopass
