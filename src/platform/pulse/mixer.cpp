/*
 * Mixes several interleaved float streams into one mono stream. write() averages a stream's
 * channels into that input's FIFO, drain() emits what can be summed without waiting too long for a
 * slow input, and flush() emits the rest. Both hand the sum to the output callback through emit()
 * and take(). Slots from add() index inputs_ and stay valid until remove().
 */
#include "platform/pulse/mixer.hpp"

#include <algorithm>
#include <limits>

namespace ostrel::platform::pulse {

// Capacity is at least 1 because it is the modulus of the FIFO arithmetic. The lag may not exceed
// it: a fill level never passes capacity, so a larger threshold could never be reached.
Mixer::Mixer(std::uint32_t capacityFrames, std::uint32_t lagFrames, Output output)
    : capacity_(std::max<std::uint32_t>(capacityFrames, 1)),
      lag_(std::clamp<std::uint32_t>(lagFrames, 1, capacity_)),
      output_(std::move(output)),
      mix_(capacity_) {}

int Mixer::add() {
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    // A freed slot is reused with its FIFO storage, so the other slot numbers do not shift and
    // nothing is reallocated.
    if (!inputs_[i]->used) {
      *inputs_[i] = Input{std::move(inputs_[i]->fifo)};
      inputs_[i]->used = true;
      return static_cast<int>(i);
    }
  }
  auto in = std::make_unique<Input>();
  in->fifo.assign(capacity_, 0.0f);
  in->used = true;
  inputs_.push_back(std::move(in));
  return static_cast<int>(inputs_.size() - 1);
}

void Mixer::remove(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= inputs_.size()) return;
  Input& in = *inputs_[slot];
  in.used = false;
  in.fill = 0;
  in.head = 0;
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
  if (!data) frames = std::min(frames, capacity_);  // a gap longer than the FIFO is all silence
  in.idle = false;
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::uint32_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    if (data) {
      const float* frame = data + std::size_t{f} * channels;
      for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
    }
    // With capacity 4, head 3 and fill 4, head becomes 0 and fill 3, so the new frame lands at
    // index 3, the place just freed.
    if (in.fill == capacity_) {  // full: the oldest frame gives way
      in.head = (in.head + 1) % capacity_;
      --in.fill;
    }
    in.fifo[(in.head + in.fill) % capacity_] = sum * scale;
    ++in.fill;
  }
}

// Real-time.
void Mixer::drain() {
  for (;;) {
    std::size_t active = 0;
    std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t most = 0;
    for (const auto& in : inputs_) {
      if (!in->used || in->idle) continue;
      ++active;
      least = std::min(least, in->fill);
      most = std::max(most, in->fill);
    }
    if (active == 0 || most == 0) return;
    std::uint32_t frames = 0;
    // A lone active input need not wait for anyone. Otherwise the shortest fill limits the output:
    // fills of 300 and 200 emit 200 and leave 100.
    if (active == 1 || least > 0) {
      frames = active == 1 ? most : least;
    } else if (most >= lag_) {
      // Someone has waited long enough: the empty ones are silent for now.
      for (auto& in : inputs_) {
        // Idle inputs are left out of the next pass, so the waiting ones can go on; the next
        // write() makes the input active again.
        if (in->used && in->fill == 0) in->idle = true;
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
    if (in->used) most = std::max(most, in->fill);
  }
  // Here some active input is empty and the others are below the lag; the missing frames count as
  // silence.
  if (most > 0) emit(most);
}

void Mixer::emit(std::uint32_t frames) {
  std::fill(mix_.begin(), mix_.begin() + frames, 0.0f);
  for (auto& in : inputs_) {
    if (in->used && in->fill > 0) take(*in, std::min(frames, in->fill));
  }
  output_(mix_.data(), frames);
}

void Mixer::take(Input& in, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) mix_[i] += in.fifo[(in.head + i) % capacity_];
  in.head = (in.head + frames) % capacity_;
  in.fill -= frames;
}

}  // namespace ostrel::platform::pulse
