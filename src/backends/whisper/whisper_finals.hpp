// The final pass over Whisper models: which installed model serves a
// locale, and a recogniser per analysis (its own decoder on the process's
// one copy of the model).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/final_pass.hpp"
#include "backends/whisper/decoder.hpp"
#include "backends/whisper/model_installer.hpp"

namespace ostrel::backends::whisper {

struct FinalsConfig {
  // Searched in order; a model is a folder "whisper-<name>" in one of them.
  std::vector<std::filesystem::path> roots;
  // Model names in order of preference for English, in the first root that
  // has any of them. Other languages take the first multilingual one.
  std::vector<std::string> english{"tiny.en", "base.en", "tiny", "base", "small.en", "small"};
  std::vector<std::string> multilingual{"base", "tiny", "small"};
  TranscribeOptions decoding;
  // How long a model and its idle decoders stay loaded after their last
  // analysis: a session that follows (a stop and a start) starts at once.
  std::chrono::nanoseconds keep = std::chrono::minutes(5);
  // The catalogues of models to download, read in order (a later entry of
  // a name stands in for an earlier one), and where downloads go.
  std::vector<std::filesystem::path> catalogues;
  std::filesystem::path installRoot;
  Fetch fetch;

  // The user's data directory (where downloads go), then the system's
  // model folder; no catalogue.
  static FinalsConfig defaults();
};

// The language code of a locale ("en_US", "en-GB" and "en" give "en").
std::string languageOf(const std::string& locale);

// `clock` times the keep.
std::shared_ptr<platform::FinalEngine> makeFinals(std::shared_ptr<platform::Clock> clock,
                                                  FinalsConfig config = FinalsConfig::defaults());

}  // namespace ostrel::backends::whisper
