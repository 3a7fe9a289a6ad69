// SHA-256 (FIPS 180-4), streaming: the model downloader checks every archive
// against the catalogue's digest before anything of it is installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::platform::sphinx {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t blockUsed_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace ostrel::platform::sphinx
