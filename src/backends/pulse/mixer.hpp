// Sums the monitor streams of one process tap into its single channel.
//
// Each input (one playback stream of a tapped process) has a FIFO of mono
// frames. With one input its frames go out as they come; with several, the
// frames that every input has are summed and go out together, so streams that
// deliver at different moments or in bursts still line up. An input that stays
// empty while another has `lagFrames` waiting (a paused player) is treated as
// silent until it delivers again, so one quiet app holds up the rest only once.
//
// Threads: the owner serialises every call (the main-loop lock). write() and
// drain() are real-time: no allocation, no locks, no logging.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/ring.hpp"

namespace ostrel::platform::pulse {

class Mixer {
 public:
  // Receives mixed mono frames; the pointer is valid during the call only.
  using Output = std::function<void(const float* frames, std::uint32_t count)>;

  // FIFOs hold `capacityFrames` each (older frames are dropped when full).
  Mixer(std::uint32_t capacityFrames, std::uint32_t lagFrames, Output output);

  // Control path (allocates): a new input and its slot number; removing it
  // drops what it still holds.
  int add();
  void remove(int slot);
  std::size_t inputs() const;

  // Real-time: appends `frames` frames of `channels` interleaved samples,
  // averaged to mono; null data is a gap of silence.
  void write(int slot, const float* data, std::uint32_t frames, std::uint32_t channels);
  // Real-time: hands out everything that can go out now.
  void drain();
  // Real-time: hands out everything held, an input that has less counting as
  // silent for the rest: the end of the tap's stream.
  void flush();

 private:
  struct Input {
    Ring<float> fifo;
    bool used = false;
    bool idle = false;  // empty while the others waited too long
  };

  void take(Input& in, std::uint32_t frames);  // adds into mix_
  void emit(std::uint32_t frames);

  std::uint32_t capacity_;
  std::uint32_t lag_;
  Output output_;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::vector<float> mix_;
};

}  // namespace ostrel::platform::pulse
