// A simulated speech engine and asset inventory.
#pragma once

#include "platform/speech.hpp"

namespace ostrel::platform::sim {

// Acts as its own asset inventory: assets() returns this same object, so that reference is valid
// only while the engine lives.
class SpeechEngine final : public Speech, public AssetInventory {
 public:
  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override;
  std::shared_ptr<SpeechTranscriber> makeProbe(const std::string& locale) override;
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(const Modules& modules) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules&) override { return std::nullopt; }
  AssetInventory& assets() override { return *this; }

  // No locale is supported until a test says otherwise.
  AssetStatus status(const Modules&) override { return AssetStatus::unsupported; }
  // The variant holds a null request rather than an Error, so a caller that checks only which
  // alternative it got must still test the pointer before using it.
  std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const Modules&) override {
    return std::shared_ptr<AssetInstallationRequest>();
  }
};

}  // namespace ostrel::platform::sim
