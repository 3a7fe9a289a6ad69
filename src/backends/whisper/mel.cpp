/*
 * Turns a run of samples into the grid of log-mel values the network reads. The constructor
 * prepares what depends on constants alone: the Hann window, the triangular filters and the range
 * of bins each filter touches. compute() then cuts a windowed frame every kHop samples, takes its
 * power spectrum through fourier_, weighs it by each filter and stores the logarithm. The final
 * scaling waits for the loudest value of the whole call, so a frame's output depends on all the
 * samples passed with it.
 */
#include "backends/whisper/mel.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace ostrel::backends::whisper {

namespace {

constexpr double kSampleRate = 16000;

// The Slaney mel scale: linear below 1 kHz (200/3 Hz per mel), logarithmic
// above (27 mels per factor of 6.4).
double hzToMel(double hz) {
  constexpr double kLinear = 200.0 / 3.0;
  constexpr double kBreakMel = 1000.0 / kLinear;
  if (hz < 1000.0) return hz / kLinear;
  // The two branches meet at 15 mel (1000 Hz / 66.67). 8000 Hz gives 15 + 27 * ln 8 / ln 6.4,
  // about 45.2.
  return kBreakMel + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}

double melToHz(double mel) {
  constexpr double kLinear = 200.0 / 3.0;
  constexpr double kBreakMel = 1000.0 / kLinear;
  if (mel < kBreakMel) return mel * kLinear;
  return 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - kBreakMel));
}

// Triangles between mel-spaced edges from 0 Hz to Nyquist, each scaled to
// unit area (2 / width in Hz).
std::vector<float> melFilters() {
  constexpr int kBands = MelSpectrogram::kBands;
  constexpr int kBins = MelSpectrogram::kBins;
  std::vector<double> edges(kBands + 2);
  double top = hzToMel(kSampleRate / 2);
  // Band b rises from edge b to a peak at b + 1 and falls to b + 2, so 80 bands need 82 edges.
  for (int i = 0; i < kBands + 2; ++i) edges[i] = melToHz(top * i / (kBands + 1));
  std::vector<float> out(kBands * kBins, 0.0f);
  for (int b = 0; b < kBands; ++b) {
    double norm = 2.0 / (edges[b + 2] - edges[b]);
    for (int k = 0; k < kBins; ++k) {
      double hz = k * kSampleRate / MelSpectrogram::kWindow;
      double rising = (hz - edges[b]) / (edges[b + 1] - edges[b]);
      double falling = (edges[b + 2] - hz) / (edges[b + 2] - edges[b + 1]);
      // Outside the triangle one of the two slopes is negative, and the clamp makes the weight
      // zero there.
      out[b * kBins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return out;
}

}  // namespace

MelSpectrogram::MelSpectrogram() : fourier_(platform::makeFourier(kWindow)), filters_(melFilters()) {
  if (!fourier_) throw std::runtime_error("cannot plan a Fourier transform of 400 samples");
  window_.resize(kWindow);
  for (int i = 0; i < kWindow; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kWindow));
  // A row with no weight at all would end with first == last, an empty span that sums to 0.
  for (int b = 0; b < kBands; ++b) {
    const float* row = filters_.data() + b * kBins;
    int first = 0;
    while (first < kBins && row[first] == 0.0f) ++first;
    int last = kBins;
    while (last > first && row[last - 1] == 0.0f) --last;
    spans_.emplace_back(first, last);
  }
}

std::vector<float> MelSpectrogram::compute(std::span<const float> samples) {
  const int n = static_cast<int>(samples.size());
  // Whole hops only: 16000 samples give 100 frames, 159 give none and an empty result.
  const int frames = n / kHop;
  std::vector<float> out(static_cast<std::size_t>(kBands) * frames);
  if (frames == 0) return out;
  // Reflected about the first and last sample; audio shorter than half a
  // window has nothing to reflect far enough and reads zeros there.
  auto at = [&](int i) -> float {
    if (i < 0) i = -i;
    // The edge sample itself is not repeated: with n = 1000, index 1000 reads 998, as -3 reads 3.
    if (i >= n) i = 2 * (n - 1) - i;
    return i >= 0 && i < n ? samples[i] : 0.0f;
  };
  std::vector<float> frame(kWindow);
  std::vector<std::complex<float>> spectrum(kBins);
  std::vector<float> power(kBins);
  float loudest = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < frames; ++t) {
    int start = t * kHop - kWindow / 2;
    for (int i = 0; i < kWindow; ++i) frame[i] = at(start + i) * window_[i];
    fourier_->forward(frame.data(), spectrum.data());
    for (int k = 0; k < kBins; ++k) power[k] = std::norm(spectrum[k]);
    for (int b = 0; b < kBands; ++b) {
      const float* row = filters_.data() + b * kBins;
      float sum = 0;
      for (int k = spans_[b].first; k < spans_[b].second; ++k) sum += row[k] * power[k];
      // The floor keeps the logarithm finite: silence becomes -10.
      float value = std::log10(std::max(sum, 1e-10f));
      out[static_cast<std::size_t>(b) * frames + t] = value;
      loudest = std::max(loudest, value);
    }
  }
  // With the loudest at 0, values end between -1 and 1; pure silence, -10 everywhere, becomes
  // -1.5.
  for (auto& value : out) value = (std::max(value, loudest - 8.0f) + 4.0f) / 4.0f;
  return out;
}

}  // namespace ostrel::backends::whisper
