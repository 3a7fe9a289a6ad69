// The arithmetic of the network: every matrix product goes through
// linear() or dotRows(), so a change of precision or library is one edit
// here and its cost shows in one place in a profile. Weights are kept in
// half precision (as the model file stores them) or single precision;
// activations are always single precision.
//
// Pure functions of their arguments: any thread may call them at once, each
// with its own output and scratch buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::backends::whisper {

// A weight matrix of rows x cols, row-major (one output per row: y = W x).
// Exactly one of the two stores is filled.
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<std::uint16_t> half;
  std::vector<float> full;

  bool isHalf() const { return !half.empty(); }
  std::size_t bytes() const { return half.size() * 2 + full.size() * 4; }
};

// IEEE half precision to single and back (round to nearest even).
void halfToFloat(const std::uint16_t* in, float* out, std::size_t count);
std::uint16_t floatToHalf(float value);

// Makes the matrix library run each product on the calling thread alone:
// decoders bring their own threads. Idempotent; call before the first
// product.
void useCallingThreadOnly();

// y[m x rows] = x[m x cols] * W^T (+ bias[rows] on every row). The rows of x
// are `ldx` apart and those of y `ldy` apart (0: packed). `scratch` holds a
// single-precision copy of a half-precision W when m is large enough that
// one pays.
void linear(const float* x, int m, const Matrix& w, const float* bias, float* y, std::vector<float>& scratch,
            int ldx = 0, int ldy = 0);

// c[m x n] = alpha * a[m x k] * b[n x k]^T: attention scores (row-major,
// leading dimensions given).
void productTransposed(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                       int ldc);
// c[m x n] = a[m x k] * b[k x n]: attention-weighted values.
void product(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

// Layer normalisation of each of m rows of d values (epsilon 1e-5).
void layerNorm(const float* x, int m, int d, const float* gamma, const float* beta, float* y);
// The exact (erf) GELU, in place.
void gelu(float* x, std::size_t count);
// Each of m rows of n values (ld apart) becomes its softmax, in place.
void softmaxRows(float* x, int m, int n, int ld);
// out[i] = exp(in[i]); in and out may be the same.
void expArray(const float* in, float* out, std::size_t count);

}  // namespace ostrel::backends::whisper
