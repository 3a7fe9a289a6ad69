/*
 * Lines up several mono FIFOs and sums them into one stream. write() queues an input's frames,
 * drain() decides how many can leave, and emit() adds them up in the shared mix_ buffer and passes
 * it to the output callback. Slot numbers index inputs_, so removal only frees a slot for reuse
 * and the others keep their numbers.
 */
#include "backends/pulse/mixer.hpp"

#include <algorithm>
#include <limits>

#include "audio/mixdown.hpp"

namespace ostrel::platform::pulse {

// The lag is capped at the capacity: a FIFO never holds more, so a longer lag would never be
// reached and one empty input would hold back the rest for good.
Mixer::Mixer(std::uint32_t capacityFrames, std::uint32_t lagFrames, Output output)
    : capacity_(std::max<std::uint32_t>(capacityFrames, 1)),
      lag_(std::clamp<std::uint32_t>(lagFrames, 1, capacity_)),
      output_(std::move(output)),
      mix_(capacity_) {}

int Mixer::add() {
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (!inputs_[i]->used) {
      inputs_[i]->fifo.clear();
      // A new input counts as active while still empty, so the others wait for it until the lag
      // runs out.
      inputs_[i]->idle = false;
      inputs_[i]->used = true;
      return static_cast<int>(i);
    }
  }
  auto in = std::make_unique<Input>();
  in->fifo = Ring<float>(capacity_);
  in->used = true;
  inputs_.push_back(std::move(in));
  return static_cast<int>(inputs_.size() - 1);
}

void Mixer::remove(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= inputs_.size()) return;
  Input& in = *inputs_[slot];
  in.used = false;
  in.fifo.clear();
}

std::size_t Mixer::inputs() const {
  return static_cast<std::size_t>(
      std::count_if(inputs_.begin(), inputs_.end(), [](const auto& in) { return in->used; }));
}

// Real-time.
void Mixer::write(int slot, const float* data, std::uint32_t frames, std::uint32_t channels) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= inputs_.size() || channels == 0) return;
  Input& in = *inputs_[slot];
  if (!in.used) return;
  in.idle = false;
  // Full: the oldest frames give way. A gap longer than the FIFO is all
  // silence.
  in.fifo.write(frames, [&](float* to, std::size_t first, std::size_t n) {
    if (!data) {
      std::fill_n(to, n, 0.0f);
      return;
    }
    // `first` counts frames, not samples: with two channels, first = 100 starts at sample 200.
    mixdown(data + first * channels, n, channels, to);
  });
}

// Real-time.
void Mixer::drain() {
  // Say two inputs hold 300 and 500 frames and the lag is 200. Round one emits 300, leaving 0 and
  // 200; round two marks the empty input idle; round three emits the remaining 200; round four
  // finds nothing and returns.
  for (;;) {
    std::size_t active = 0;
    std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t most = 0;
    for (const auto& in : inputs_) {
      if (!in->used || in->idle) continue;
      ++active;
      const auto fill = static_cast<std::uint32_t>(in->fifo.size());
      least = std::min(least, fill);
      most = std::max(most, fill);
    }
    if (active == 0 || most == 0) return;
    std::uint32_t frames = 0;
    if (active == 1 || least > 0) {
      frames = active == 1 ? most : least;
    } else if (most >= lag_) {
      // Someone has waited long enough: the empty ones are silent for now.
      for (auto& in : inputs_) {
        if (in->used && in->fifo.empty()) in->idle = true;
      }
      continue;
    } else {
      return;
    }
    emit(std::min<std::uint32_t>(frames, capacity_));
  }
}

// Real-time.
void Mixer::flush() {
  drain();
  std::uint32_t most = 0;
  for (const auto& in : inputs_) {
    if (in->used) most = std::max(most, static_cast<std::uint32_t>(in->fifo.size()));
  }
  // The longest FIFO sets the length; shorter ones add nothing past their end, where mix_ stays
  // zero.
  if (most > 0) emit(most);
}

void Mixer::emit(std::uint32_t frames) {
  std::fill(mix_.begin(), mix_.begin() + frames, 0.0f);
  for (auto& in : inputs_) {
    if (in->used && !in->fifo.empty()) take(*in, frames);
  }
  output_(mix_.data(), frames);
}

void Mixer::take(Input& in, std::uint32_t frames) {
  in.fifo.read(frames, [&](const float* from, std::size_t first, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) mix_[first + i] += from[i];
  });
}

}  // namespace ostrel::platform::pulse
