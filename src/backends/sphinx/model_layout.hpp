// Where the three parts of a speech model sit inside a model directory, and
// which model directories exist.
//
// A model directory <root>/<name> holds an acoustic model (a directory with
// "mdef", usually <name>/ itself), a language model (<name>.lm.bin, else any
// *.lm.bin, *.lm or *.lm.DMP but a phone model) and a pronunciation
// dictionary (cmudict-<name>.dict, <name>.dict, else any *.dict or *.dic).
// A directory lacking any part is no model: a half-unpacked one never counts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::sphinx {

struct ModelFiles {
  std::filesystem::path acoustic;
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;
};

std::optional<ModelFiles> locateModel(const std::filesystem::path& dir, const std::string& name);

// The complete models directly under `root`, by name; hidden entries (our
// temporary directories) are skipped. Empty when `root` does not exist.
std::vector<std::string> modelsIn(const std::filesystem::path& root);

}  // namespace ostrel::platform::sphinx
