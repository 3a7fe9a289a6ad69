// The network's arithmetic on cases small enough to check by hand: half
// precision, the products in both of their paths, layer normalisation, GELU
// and softmax.
#include "backends/whisper/kernels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::backends::whisper {
namespace {

using ::testing::FloatNear;
using ::testing::Pointwise;

TEST(Half, ConvertsBothWaysExactlyWhereRepresentable) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000}, {65504.0f, 0x7bff},
      {6.103515625e-05f, 0x0400},  // smallest normal
      {5.960464477539063e-08f, 0x0001},  // smallest subnormal
      {INFINITY, 0x7c00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    float back;
    halfToFloat(&c.bits, &back, 1);
    EXPECT_EQ(back, c.value) << c.bits;
  }
  // Rounding: to nearest, ties to even, and overflow to infinity.
  EXPECT_EQ(floatToHalf(1.0f + 1.0f / 2048), 0x3c00);      // tie, stays even
  EXPECT_EQ(floatToHalf(1.0f + 3.0f / 2048), 0x3c02);      // tie, rounds up to even
  EXPECT_EQ(floatToHalf(70000.0f), 0x7c00);
  // Eight at a time (the vector path) agree with one at a time.
  std::vector<std::uint16_t> bits{0x3c00, 0xc000, 0x0001, 0x7bff, 0x3555, 0x8400, 0x0000, 0x4248, 0x3800};
  std::vector<float> many(bits.size());
  halfToFloat(bits.data(), many.data(), bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    float one;
    halfToFloat(&bits[i], &one, 1);
    EXPECT_EQ(many[i], one);
  }
}

Matrix matrix(int rows, int cols, const std::vector<float>& values, bool half) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  if (half) {
    for (float v : values) m.half.push_back(floatToHalf(v));
  } else {
    m.full = values;
  }
  return m;
}

TEST(Linear, MultipliesByTheTransposeAndAddsTheBiasInEveryPath) {
  // W is 2 x 9 (9 columns: one full group of 8 and a tail), all values exact
  // in half precision.
  std::vector<float> w{1, 2, 3, 4, 5, 6, 7, 8, 9,
                       -1, 0.5, 0, 0, 0, 0, 0, 0, 2};
  std::vector<float> bias{10, -1};
  // Rows of x: e_0, all ones, and x_i = i.
  std::vector<float> oneRow{1, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<float> ones(9, 1.0f);
  std::vector<float> ramp{0, 1, 2, 3, 4, 5, 6, 7, 8};
  // By hand: W e_0 = (1, -1); W 1 = (45, 1.5); W ramp = (240, 16.5).
  std::vector<float> expected{11, -2, 55, 0.5, 250, 15.5};
  for (bool half : {true, false}) {
    // Enough rows for the widened-copy path, and few rows for the direct one.
    for (int copies : {1, 4}) {
      std::vector<float> x;
      std::vector<float> want;
      for (int c = 0; c < copies; ++c) {
        for (const auto* row : {&oneRow, &ones, &ramp}) x.insert(x.end(), row->begin(), row->end());
        want.insert(want.end(), expected.begin(), expected.end());
      }
      const int m = 3 * copies;
      std::vector<float> y(m * 2), scratch;
      linear(x.data(), m, matrix(2, 9, w, half), bias.data(), y.data(), scratch);
      EXPECT_THAT(y, Pointwise(FloatNear(1e-4f), want)) << "half " << half << ", rows " << m;
    }
  }
}

TEST(Linear, HonoursRowStridesOfInputAndOutput) {
  // x rows 4 apart (2 used), y rows 3 apart (2 used).
  std::vector<float> x{1, 2, -7, -7, 3, 4, -7, -7};
  std::vector<float> y(6, -9.0f), scratch;
  linear(x.data(), 2, matrix(2, 2, {1, 0, 1, 1}, true), nullptr, y.data(), scratch, 4, 3);
  EXPECT_THAT(y, Pointwise(FloatNear(1e-6f), std::vector<float>{1, 3, -9, 3, 7, -9}));
}

TEST(LayerNorm, CentresScalesAndAppliesGainAndBias) {
  // Row (1, 2, 3, 4): mean 2.5, variance 1.25.
  std::vector<float> x{1, 2, 3, 4, 5, 5, 5, 5};
  std::vector<float> gamma{1, 1, 2, 0}, beta{0, 0, 0, 7}, y(8);
  layerNorm(x.data(), 2, 4, gamma.data(), beta.data(), y.data());
  const float s = 1.0f / std::sqrt(1.25f + 1e-5f);
  EXPECT_THAT(y, Pointwise(FloatNear(1e-5f), std::vector<float>{-1.5f * s, -0.5f * s, 1.0f * s, 7, 0, 0, 0, 7}));
}

TEST(Gelu, FollowsTheErfDefinitionAcrossItsRange) {
  std::vector<float> x;
  for (float v = -6.0f; v <= 6.0f; v += 0.37f) x.push_back(v);
  x.push_back(0.0f);
  auto y = x;
  gelu(y.data(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double exact = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
    EXPECT_NEAR(y[i], exact, 1e-6 + 1e-6 * std::fabs(exact)) << x[i];
  }
  // Values from a table of the standard normal distribution: x * Phi(x).
  std::vector<float> table{1.0f, -1.0f, 2.0f};
  gelu(table.data(), 3);
  EXPECT_THAT(table, Pointwise(FloatNear(2e-6f), std::vector<float>{0.8413447f, -0.1586553f, 1.9544998f}));
}

TEST(Softmax, NormalisesEachRowAndIgnoresForbiddenEntries) {
  // Rows of 9 (a vector group and a tail), 10 apart.
  std::vector<float> x(20, 123.0f);
  for (int i = 0; i < 9; ++i) x[i] = std::log(static_cast<float>(i + 1));  // probabilities (i + 1) / 45
  for (int i = 0; i < 9; ++i) x[10 + i] = i < 2 ? 1000.0f : -INFINITY;
  softmaxRows(x.data(), 2, 9, 10);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(x[i], (i + 1) / 45.0, 1e-6) << i;
  EXPECT_FLOAT_EQ(x[10], 0.5f);
  EXPECT_FLOAT_EQ(x[11], 0.5f);
  for (int i = 2; i < 9; ++i) EXPECT_EQ(x[10 + i], 0.0f);
  EXPECT_EQ(x[9], 123.0f);  // outside the rows: untouched
}

TEST(Exp, IsAccurateToAFewUlpsOverTheUsefulRange) {
  std::vector<float> x;
  for (float v = -87.0f; v < 88.0f; v += 0.173f) x.push_back(v);
  std::vector<float> y(x.size());
  expArray(x.data(), y.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i] / std::exp(double(x[i])), 1.0, 5e-7) << x[i];
}

}  // namespace
}  // namespace ostrel::backends::whisper
