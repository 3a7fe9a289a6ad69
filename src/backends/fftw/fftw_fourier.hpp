// Fourier transforms by FFTW (single precision).
#pragma once

#include <memory>

#include "platform/fourier.hpp"

namespace ostrel::platform::fftw {

std::unique_ptr<Fourier> makeFourier(std::size_t length);

}  // namespace ostrel::platform::fftw
