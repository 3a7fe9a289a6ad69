// The converter over libsoxr (high quality). The contract is Converter's.
#pragma once

#include <memory>
#include <vector>

#include "platform/converter.hpp"

namespace ostrel::platform::soxr {

class SoxrConverter final : public Converter {
 public:
  // Nothing when either format cannot carry audio or the resampler refuses
  // the pair of rates.
  static std::unique_ptr<SoxrConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~SoxrConverter() override;

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }

  Failure convert(const PCMBuffer& input, PCMBuffer& output) override;
  Failure flush(PCMBuffer& output) override;

  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

 private:
  struct Resampler;
  SoxrConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> resampler);

  // Mixes `input` into `mixed_`: float32, interleaved, output channel count.
  void mix(const PCMBuffer& input);
  // Writes `frames` of `mixed_` into `output` in its own type and layout.
  void store(PCMBuffer& output, std::uint32_t frames) const;

  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Resampler> resampler_;  // absent when the rates agree
  std::vector<float> mixed_;
};

}  // namespace ostrel::platform::soxr
