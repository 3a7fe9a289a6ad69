// The log-mel front end against values computed from its definition at
// double precision (fixtures/make_mel_fixture.py, a plain DFT), and the
// filter bank's known shape.
#include "backends/whisper/mel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace ostrel::backends::whisper {
namespace {

// The fixture script's signal: two tones, a rising chirp and seeded noise.
std::vector<float> signal(int n) {
  std::uint64_t state = 12345;
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i) {
    state = (1103515245 * state + 12345) % (1ull << 31);
    double noise = (static_cast<double>(state) / (1ull << 31) - 0.5) * 0.02;
    double t = i / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t) +
                                0.2 * std::sin(2 * M_PI * (200 + 3000 * t) * t) * (static_cast<double>(i) / n) +
                                noise);
  }
  return out;
}

TEST(MelSpectrogram, MatchesTheDefinitionOnAFixture) {
  std::ifstream in(std::string(OSTREL_TEST_SOURCE_DIR) + "/backends/whisper/fixtures/mel_fixture.txt");
  ASSERT_TRUE(in) << "fixture missing";
  int samples = 0, frames = 0;
  in >> samples >> frames;
  MelSpectrogram mel;
  auto out = mel.compute(signal(samples));
  ASSERT_EQ(out.size(), static_cast<std::size_t>(MelSpectrogram::kBands) * frames);
  int checked = 0;
  for (int band, frame; in >> band >> frame;) {
    double expected;
    in >> expected;
    // Single precision against double: log10 of power, divided by 4.
    EXPECT_NEAR(out[static_cast<std::size_t>(band) * frames + frame], expected, 2e-5)
        << "band " << band << " frame " << frame;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(MelSpectrogram, FilterBankHasTheSlaneyShape) {
  MelSpectrogram mel;
  const auto& f = mel.filters();
  const int bins = MelSpectrogram::kBins;
  // The lowest band (0 to 2 x 200/3 x 45.25/81 Hz) touches only bin 1 (40 Hz).
  for (int k = 0; k < bins; ++k) EXPECT_EQ(f[k] > 0, k == 1) << k;
  // Nyquist is the top band's upper edge: weight zero in every band.
  for (int b = 0; b < MelSpectrogram::kBands; ++b) EXPECT_EQ(f[b * bins + bins - 1], 0.0f) << b;
  // Unit-area triangles (not unit-height): weights summed over bins times
  // the 40 Hz bin width come to about 1 for bands 7 bins wide or more.
  for (int b : {60, 70, 79}) {
    double area = 0;
    for (int k = 0; k < bins; ++k) area += f[b * bins + k] * 40.0;
    EXPECT_NEAR(area, 1.0, 0.01) << b;
  }
}

TEST(MelSpectrogram, SilenceIsTheFloorAndAClampHoldsItWithin8Decades) {
  MelSpectrogram mel;
  std::vector<float> quiet(1600, 0.0f);
  auto out = mel.compute(quiet);
  // log10(1e-10) = -10, the loudest of the input is the floor itself.
  for (float v : out) EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
  // A loud tone after silence: silence is clamped to the loudest minus 8.
  std::vector<float> loud(3200, 0.0f);
  for (int i = 1600; i < 3200; ++i) loud[i] = std::sin(i * 0.3f);
  out = mel.compute(loud);
  float top = *std::max_element(out.begin(), out.end());
  float bottom = *std::min_element(out.begin(), out.end());
  EXPECT_NEAR(top - bottom, 2.0f, 1e-5f);  // 8 decades over 4
}

}  // namespace
}  // namespace ostrel::backends::whisper
