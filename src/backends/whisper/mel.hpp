// The network's input: a log-mel spectrogram of 16 kHz mono audio, 80 bands
// every 10 ms (25 ms periodic Hann windows, centred with reflected edges),
// on the Slaney mel scale, as log10 power clamped to 8 below the loudest
// value and mapped to about [-1, 1].
//
// One per decoder: its transform and buffers serve one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/fourier.hpp"

namespace ostrel::backends::whisper {

class MelSpectrogram {
 public:
  static constexpr int kBands = 80;
  static constexpr int kWindow = 400;
  static constexpr int kHop = 160;
  static constexpr int kBins = kWindow / 2 + 1;

  MelSpectrogram();

  // Band b of frame t is out[b * frames + t], frames = samples / 160 (the
  // centred transform's last frame dropped). Throws when the FFT cannot be
  // planned.
  std::vector<float> compute(std::span<const float> samples);

  // The filter bank, kBands rows of kBins weights.
  const std::vector<float>& filters() const { return filters_; }

 private:
  std::unique_ptr<platform::Fourier> fourier_;
  std::vector<float> window_;
  std::vector<float> filters_;
  // Per band, the first bin with a weight and one past the last.
  std::vector<std::pair<int, int>> spans_;
};

}  // namespace ostrel::backends::whisper
