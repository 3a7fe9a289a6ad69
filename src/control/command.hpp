// One command line: its name and the whole JSON object, read through typed
// accessors that yield nothing for a missing or wrongly typed member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel {

class Command {
 public:
  // Nothing when the line is not a JSON object with a string member "cmd".
  static std::optional<Command> parse(std::string_view line);
  // The `quit` that the end of input stands for.
  static Command quit();

  const std::string& cmd() const { return cmd_; }
  const nlohmann::json& fields() const { return fields_; }

  // An integer member taken exactly, or a double truncated toward zero when
  // it lies in [-2^63, 2^63); strings are never read as numbers.
  std::optional<std::int64_t> int64(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  // The string elements of an array member, in order, other elements left
  // out; nothing when the member is missing or not an array.
  std::optional<std::vector<std::string>> strings(std::string_view key) const;

 private:
  Command(std::string cmd, nlohmann::json fields) : cmd_(std::move(cmd)), fields_(std::move(fields)) {}

  std::string cmd_;
  nlohmann::json fields_;
};

}  // namespace ostrel
