// Discrete Fourier transforms of real signals of one length: what
// correlating two signals over many lags at once needs.
//
// Making one plans the transform (not for a real-time thread); running it
// allocates nothing. One object serves one thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace ostrel::platform {

class Fourier {
 public:
  virtual ~Fourier() = default;
  virtual std::size_t length() const = 0;
  // length() real samples in, length() / 2 + 1 complex values out.
  virtual void forward(const float* in, std::complex<float>* out) = 0;
  // length() / 2 + 1 complex values in, length() real samples out, scaled
  // by length() (the transform there and back multiplies by it).
  virtual void inverse(const std::complex<float>* in, float* out) = 0;
};

// Transforms of `length` samples from the backend the factory picks; nothing
// when the library cannot plan them.
std::unique_ptr<Fourier> makeFourier(std::size_t length);

}  // namespace ostrel::platform
