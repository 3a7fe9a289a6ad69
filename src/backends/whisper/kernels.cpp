/*
 * Does the network's arithmetic on row-major float arrays: matrix products go to BLAS, and the
 * rest runs in AVX2 code or a plain loop, chosen at run time. Weights may be stored in half
 * precision; linear() either widens them into the caller's scratch buffer or multiplies straight
 * from the half-precision rows. Functions marked for AVX2 must be reached only after haveAvx2()
 * has said yes. The vector and plain paths round differently, so their results can differ in the
 * last digits.
 */
#include "backends/whisper/kernels.hpp"

#include <cpuid.h>

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

namespace ostrel::backends::whisper {

namespace {

// Half-precision products pay for a single-precision copy of the weights
// from this many rows of input on (the encoder, the cross-attention keys);
// below it (a decoding step) a dot product that widens as it reads moves half
// the bytes, and the step is bound by memory.
constexpr int kCopyFromRows = 9;

// Lets the compiler use these instructions in the marked functions alone, so the rest of the file
// still runs on a CPU without them.
#define OSTREL_AVX2 __attribute__((target("avx2,fma,f16c")))

// F16C is read from the CPU's own flags: not every compiler's
// __builtin_cpu_supports knows its name.
bool haveF16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 1 reports F16C in the ECX register; a CPU without that leaf counts as lacking it.
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}

bool haveAvx2() {
  // Asked once and kept, since the kernels check it on every call; a function-local static is
  // initialised safely across threads.
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && haveF16c();
  return have;
}

float halfToFloatOne(std::uint16_t h) {
  std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  // Infinity and NaN keep an all-ones exponent, and the mantissa bits of a NaN are carried over.
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  // Zero and subnormals have no implicit leading one: the value is mantissa * 2^-24. Negating the
  // float preserves minus zero.
  if (exponent == 0) {
    float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -value : value;
  }
  // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which becomes
  // 127, the float 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

OSTREL_AVX2 void halfToFloatAvx2(const std::uint16_t* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < count; ++i) out[i] = halfToFloatOne(in[i]);
}

OSTREL_AVX2 float horizontalSum(__m256 v) {
  // Folds eight lanes to four, then two, then one.
  __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
  return _mm_cvtss_f32(sum);
}

// y[j][r] = x[j] . W[r] for M inputs at once, W in half precision: each row
// is read once for all M.
template <int M>
OSTREL_AVX2 void halfRowsAvx2(const Matrix& w, const float* x, int ldx, float* y, int ldy, int rowBegin, int rowEnd) {
  const int cols = w.cols;
  // The part handled eight at a time; 20 columns give 16 here and leave 4 to the scalar tail.
  const int whole = cols / 8 * 8;
  for (int r = rowBegin; r < rowEnd; ++r) {
    const std::uint16_t* row = w.half.data() + static_cast<std::size_t>(r) * cols;
    // One accumulator per input, so a block of weights is widened once and used M times.
    __m256 acc[M];
    for (int j = 0; j < M; ++j) acc[j] = _mm256_setzero_ps();
    for (int c = 0; c < whole; c += 8) {
      __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c)));
      for (int j = 0; j < M; ++j) acc[j] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + j * ldx + c), acc[j]);
    }
    for (int j = 0; j < M; ++j) {
      float sum = horizontalSum(acc[j]);
      for (int c = whole; c < cols; ++c) sum += halfToFloatOne(row[c]) * x[j * ldx + c];
      y[j * ldy + r] = sum;
    }
  }
}

void halfRowsScalar(const Matrix& w, const float* x, int m, int ldx, float* y, int ldy) {
  for (int r = 0; r < w.rows; ++r) {
    const std::uint16_t* row = w.half.data() + static_cast<std::size_t>(r) * w.cols;
    for (int j = 0; j < m; ++j) {
      float sum = 0;
      for (int c = 0; c < w.cols; ++c) sum += halfToFloatOne(row[c]) * x[j * ldx + c];
      y[j * ldy + r] = sum;
    }
  }
}

// Takes the inputs in groups of four, so 6 rows make a pass of 4 and a pass of 2 over the weights.
// The group size is a template argument, giving the inner loops a fixed count.
void halfRows(const Matrix& w, const float* x, int m, int ldx, float* y, int ldy) {
  if (!haveAvx2()) return halfRowsScalar(w, x, m, ldx, y, ldy);
  for (int j = 0; j < m; j += 4) {
    const float* xs = x + static_cast<std::size_t>(j) * ldx;
    float* ys = y + static_cast<std::size_t>(j) * ldy;
    switch (std::min(4, m - j)) {
      case 1: halfRowsAvx2<1>(w, xs, ldx, ys, ldy, 0, w.rows); break;
      case 2: halfRowsAvx2<2>(w, xs, ldx, ys, ldy, 0, w.rows); break;
      case 3: halfRowsAvx2<3>(w, xs, ldx, ys, ldy, 0, w.rows); break;
      default: halfRowsAvx2<4>(w, xs, ldx, ys, ldy, 0, w.rows); break;
    }
  }
}

// exp() for eight lanes: range reduction by ln 2 and a degree-6 polynomial,
// within a few units in the last place over the range that matters here.
OSTREL_AVX2 __m256 exp8(__m256 in) {
  // Below the smallest normal result the answer is 0 (a masked score's
  // -infinity must weigh nothing at all).
  __m256 underflow = _mm256_cmp_ps(in, _mm256_set1_ps(-87.0f), _CMP_LT_OQ);
  // The bounds keep n between -126 and 127, so that n + 127 below stays within 1 to 254, the
  // exponents of normal floats.
  __m256 x = _mm256_min_ps(_mm256_max_ps(in, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  // Splits x into n * ln 2 + r with r at most about 0.35 in size, so e^x = 2^n * e^r. For x = 1, n
  // is 1 and r is 0.307, and 2 * 1.359 = 2.718.
  __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts: the first has so few bits that n times it is exact, and the
  // second supplies the remainder. A single constant would lose digits of r for large n.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Writes n + 127 into the exponent field, which builds 2^n without a multiplication.
  __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_andnot_ps(underflow, _mm256_mul_ps(p, _mm256_castsi256_ps(scale)));
}

OSTREL_AVX2 void expAvx2(const float* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, exp8(_mm256_loadu_ps(in + i)));
  for (; i < count; ++i) out[i] = std::exp(in[i]);
}

OSTREL_AVX2 float horizontalMax(__m256 v) {
  __m128 top = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  top = _mm_max_ps(top, _mm_movehl_ps(top, top));
  top = _mm_max_ss(top, _mm_movehdup_ps(top));
  return _mm_cvtss_f32(top);
}

// One row's softmax in three passes (maximum; exponentials and their sum
// together; scale) rather than five: the encoder's attention scores are
// most of the bytes an utterance moves.
OSTREL_AVX2 void softmaxRowAvx2(float* row, int n) {
  // Starting from minus infinity lets a row shorter than eight pass through with the tail loop
  // finding its maximum.
  __m256 top8 = _mm256_set1_ps(-INFINITY);
  int i = 0;
  for (; i + 8 <= n; i += 8) top8 = _mm256_max_ps(top8, _mm256_loadu_ps(row + i));
  float top = horizontalMax(top8);
  for (; i < n; ++i) top = std::max(top, row[i]);
  // Shifting the maximum to 0 makes the largest exponential 1, so nothing overflows and the sum is
  // at least 1. The row needs at least one finite score: {2, 2, -infinity} becomes {1, 1, 0}, then
  // {0.5, 0.5, 0}.
  const __m256 shift = _mm256_set1_ps(top);
  __m256 sum8 = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), shift));
    _mm256_storeu_ps(row + i, e);
    sum8 = _mm256_add_ps(sum8, e);
  }
  float sum = horizontalSum(sum8);
  for (; i < n; ++i) {
    row[i] = std::exp(row[i] - top);
    sum += row[i];
  }
  const float inverse = 1.0f / sum;
  const __m256 scale = _mm256_set1_ps(inverse);
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), scale));
  for (; i < n; ++i) row[i] *= inverse;
}

// GELU through erf(x / sqrt 2) by Abramowitz and Stegun 7.1.26 (absolute
// error below 1.5e-7), which needs one exp per value.
OSTREL_AVX2 void geluAvx2(float* x, std::size_t count) {
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    __m256 z = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
    // The approximation holds for non-negative arguments. As erf is odd, it is evaluated on |z|
    // and the sign of z is put back afterwards.
    __m256 a = _mm256_andnot_ps(signMask, z);
    __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    // exp8 gives exactly 0 once a * a passes 87, so erf becomes 1 or -1: an input of 20 stays 20,
    // and -20 becomes zero.
    __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    __m256 erfAbs = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    __m256 erf = _mm256_or_ps(erfAbs, _mm256_and_ps(z, signMask));
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(_mm256_set1_ps(1.0f), erf)));
  }
  for (; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

}  // namespace

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) {
  if (haveAvx2()) return halfToFloatAvx2(in, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloatOne(in[i]);
}

// Rounds to nearest even in every range. A NaN stays a NaN, and values too large become infinity
// with their sign.
std::uint16_t floatToHalf(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t sign = (bits >> 16) & 0x8000u;
  std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0));
  // This pattern is 65520, halfway between 65504 and the next step, 65536; the tie goes to the
  // even side, which is infinity.
  if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds beyond 65504
  if (magnitude < 0x38800000u) {  // below the smallest normal half: a subnormal or zero
    float scaled = std::bit_cast<float>(magnitude) * 16777216.0f;  // in units of 2^-24
    // Relies on the default rounding mode for ties to even. A value that rounds up to 1024 gives
    // 0x400, which is already the smallest normal half.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(scaled)));
  }
  // Thirteen bits are dropped. Adding 0xfff carries when they exceed half, and the lowest kept bit
  // adds the missing one at an exact tie if that bit is odd. A carry out of the mantissa correctly
  // raises the exponent.
  std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
  // 0x38000000 is the bias difference of 112 in the exponent field: 1.0, 0x3f800000, becomes
  // 0x07800000 and then 0x3c00.
  return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

void useCallingThreadOnly() {
  static std::once_flag once;
  // The setting covers the whole process, not just the caller, so one call is enough; concurrent
  // first callers wait until it is done.
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Computes y[j] = W x[j] + bias for m input rows, where a stride of 0 means tightly packed rows
// and a null bias is skipped. y must not overlap x, since outputs are written while inputs are
// still being read.
void linear(const float* x, int m, const Matrix& w, const float* bias, float* y, std::vector<float>& scratch, int ldx,
            int ldy) {
  if (ldx == 0) ldx = w.cols;
  if (ldy == 0) ldy = w.rows;
  if (w.isHalf() && m < kCopyFromRows) {
    halfRows(w, x, m, ldx, y, ldy);
  } else {
    const float* weights = w.full.data();
    if (w.isHalf()) {
      // Widened afresh on every call; only the buffer's capacity is reused. Threads working at the
      // same time need a scratch buffer each.
      scratch.resize(w.half.size());
      halfToFloat(w.half.data(), scratch.data(), w.half.size());
      weights = scratch.data();
    }
    // Reached with full-precision weights only, as a single row against half-precision ones took
    // the branch above.
    if (m == 1) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, w.rows, w.cols, 1.0f, weights, w.cols, x, 1, 0.0f, y, 1);
    } else {
      // W is stored as outputs by inputs, so it is transposed here: (m x cols) times (cols x rows)
      // gives m x rows. The factor 0 on y means its old contents do not matter.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, w.rows, w.cols, 1.0f, x, ldx, weights, w.cols, 0.0f, y,
                  ldy);
    }
  }
  if (bias) {
    for (int j = 0; j < m; ++j) {
      float* row = y + static_cast<std::size_t>(j) * ldy;
      for (int r = 0; r < w.rows; ++r) row[r] += bias[r];
    }
  }
}

// A single row (a decoding step's query) goes to the matrix-vector product,
// which skips the packing a matrix product pays for.
void productTransposed(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                       int ldc) {
  // With one row, a times B transposed is the same as B times a, so B is used as it lies.
  if (m == 1) return cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, alpha, b, ldb, a, 1, 0.0f, c, 1);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, 0.0f, c, ldc);
}

void product(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  // Here a times B equals B transposed times a, hence the transpose flag that the matrix product
  // below does not have.
  if (m == 1) return cblas_sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, b, ldb, a, 1, 0.0f, c, 1);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

void layerNorm(const float* x, int m, int d, const float* gamma, const float* beta, float* y) {
  for (int j = 0; j < m; ++j) {
    const float* in = x + static_cast<std::size_t>(j) * d;
    float* out = y + static_cast<std::size_t>(j) * d;
    // Summed in double so that rounding does not build up over a long row.
    double sum = 0;
    for (int i = 0; i < d; ++i) sum += in[i];
    float mean = static_cast<float>(sum / d);
    double squares = 0;
    for (int i = 0; i < d; ++i) squares += static_cast<double>(in[i] - mean) * (in[i] - mean);
    // The 1e-5 keeps a constant row finite: its deviations are 0 and the output is just beta. Mean
    // and scale are complete before the first write, so y may be x itself.
    float scale = 1.0f / std::sqrt(static_cast<float>(squares / d) + 1e-5f);
    for (int i = 0; i < d; ++i) out[i] = (in[i] - mean) * scale * gamma[i] + beta[i];
  }
}

void gelu(float* x, std::size_t count) {
  if (haveAvx2()) return geluAvx2(x, count);
  for (std::size_t i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

void expArray(const float* in, float* out, std::size_t count) {
  if (haveAvx2()) return expAvx2(in, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = std::exp(in[i]);
}

// ld is the distance between rows and n the part normalised; anything in a row beyond n is left
// untouched.
void softmaxRows(float* x, int m, int n, int ld) {
  if (haveAvx2()) {
    for (int j = 0; j < m; ++j) softmaxRowAvx2(x + static_cast<std::size_t>(j) * ld, n);
    return;
  }
  for (int j = 0; j < m; ++j) {
    float* row = x + static_cast<std::size_t>(j) * ld;
    float top = *std::max_element(row, row + n);
    for (int i = 0; i < n; ++i) row[i] -= top;
    expArray(row, row, n);
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += row[i];
    float inverse = 1.0f / sum;
    for (int i = 0; i < n; ++i) row[i] *= inverse;
  }
}

}  // namespace ostrel::backends::whisper
