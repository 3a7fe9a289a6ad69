// The final pass: a second recogniser that decodes each utterance again,
// once the live one has found where it ends, and whose text becomes the
// utterance's final line. Slower than the live pass and more accurate; it
// never sees audio the live pass did not call speech.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/speech.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

struct FinalText {
  std::string text;
  // False when the recogniser judges the utterance not to be speech at all
  // (noise, breath, a cancelled echo): no line is written for it.
  bool speech = true;
};

// One analysis's recogniser: owns its working memory and runs on the thread
// that calls it, one call at a time. Recognisers on different threads share
// their model without a lock.
class FinalRecognizer {
 public:
  virtual ~FinalRecognizer() = default;
  // One utterance of mono audio at `rate` samples a second.
  virtual FinalText recognize(std::span<const float> samples, int rate) = 0;
  // The name of the model that writes its texts, as modelFor() gives it.
  virtual std::string model() const = 0;
};

class FinalEngine {
 public:
  virtual ~FinalEngine() = default;
  // The name of the model that would write the finals of `locale`, or empty
  // when none is installed for it.
  virtual std::string modelFor(const std::string& locale) = 0;
  // installed: a model serves `locale`; supported: a catalogue offers one
  // to download; unsupported: neither.
  virtual AssetStatus status(const std::string& locale) = 0;
  // Downloads and installs the model a catalogue offers for `locale`; a
  // null request when one is installed already, an error when none is
  // offered. A failed installation is remembered: makeRecognizer() gives
  // its reason.
  virtual std::variant<std::shared_ptr<AssetInstallationRequest>, Error> installationRequest(
      const std::string& locale) = 0;
  // A recogniser for one analysis of `locale`, conditioned on the session's
  // `vocabulary`; an error when the model is missing or cannot be read.
  // Slow the first time a model is used (it is read then).
  virtual std::variant<std::unique_ptr<FinalRecognizer>, Error> makeRecognizer(
      const std::string& locale, const std::vector<std::string>& vocabulary) = 0;
};

}  // namespace ostrel::platform
