#include "backends/fftw/fftw_fourier.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ostrel::platform::fftw {

namespace {

// The library's planner and its plans' destruction share global state: one
// at a time, whichever thread. Running a plan needs no lock.
std::mutex gPlanner;

struct Release {
  void operator()(void* p) const { fftwf_free(p); }
};

class FftwFourier final : public Fourier {
 public:
  static std::unique_ptr<FftwFourier> make(std::size_t length) {
    if (length < 2 || length > (std::size_t(1) << 28)) return nullptr;
    std::unique_ptr<FftwFourier> f(new FftwFourier(length));
    f->real_.reset(static_cast<float*>(fftwf_malloc(sizeof(float) * length)));
    f->spectrum_.reset(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * f->bins())));
    if (!f->real_ || !f->spectrum_) return nullptr;
    std::lock_guard lock(gPlanner);
    // Estimated, not measured: planning takes microseconds, not seconds,
    // and the plan is the same on every run.
    const int n = static_cast<int>(length);
    f->forward_ = fftwf_plan_dft_r2c_1d(n, f->real_.get(), f->spectrum_.get(), FFTW_ESTIMATE);
    f->inverse_ = fftwf_plan_dft_c2r_1d(n, f->spectrum_.get(), f->real_.get(), FFTW_ESTIMATE);
    if (!f->forward_ || !f->inverse_) return nullptr;
    return f;
  }

  ~FftwFourier() override {
    std::lock_guard lock(gPlanner);
    if (forward_) fftwf_destroy_plan(forward_);
    if (inverse_) fftwf_destroy_plan(inverse_);
  }

  std::size_t length() const override { return length_; }

  void forward(const float* in, std::complex<float>* out) override {
    std::copy(in, in + length_, real_.get());
    fftwf_execute(forward_);
    std::memcpy(static_cast<void*>(out), spectrum_.get(), sizeof(fftwf_complex) * bins());
  }

  // The library's inverse overwrites its input: it works on a copy.
  void inverse(const std::complex<float>* in, float* out) override {
    std::memcpy(spectrum_.get(), static_cast<const void*>(in), sizeof(fftwf_complex) * bins());
    fftwf_execute(inverse_);
    std::copy(real_.get(), real_.get() + length_, out);
  }

 private:
  explicit FftwFourier(std::size_t length) : length_(length) {}
  std::size_t bins() const { return length_ / 2 + 1; }

  std::size_t length_;
  std::unique_ptr<float, Release> real_;
  std::unique_ptr<fftwf_complex, Release> spectrum_;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

}  // namespace

std::unique_ptr<Fourier> makeFourier(std::size_t length) { return FftwFourier::make(length); }

}  // namespace ostrel::platform::fftw
