#include "control/command.hpp"

#include <cmath>
#include <limits>

namespace ostrel {
namespace {

// Commands are flat objects. The parser itself copes with any depth, but it
// spends a few hundred bytes per level, so a 10 MB line of "[" would cost
// gigabytes; deeper lines are rejected before parsing.
constexpr std::size_t kMaxDepth = 512;

// One cheap pass over the line, before the parser sees it: false for lines
// nested too deeply, and for lines holding a NUL byte, which is never valid
// JSON but which the parser takes for the end of its input (so that
// `{"cmd":"list"}` followed by NUL and anything at all would pass).
bool parseable(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return false;
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

const nlohmann::json* member(const nlohmann::json& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Command> Command::parse(std::string_view line) {
  if (!parseable(line)) return std::nullopt;
  // No exceptions: a parse error (trailing text, a bare scalar, a number too
  // large for a double) yields a discarded value.
  auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto* cmd = member(value, "cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
  std::string name = cmd->get<std::string>();
  return Command(std::move(name), std::move(value));
}

Command Command::quit() { return Command("quit", nlohmann::json{{"cmd", "quit"}}); }

std::optional<std::int64_t> Command::int64(std::string_view key) const {
  const auto* value = member(fields_, key);
  if (value == nullptr) return std::nullopt;
  // The parser keeps positive integers as unsigned and negative ones as
  // signed, both exactly; only numbers with a fraction or exponent, or
  // integers beyond 64 bits, arrive as doubles.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::nullopt;  // at or above 2^63
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    constexpr double kTwo63 = 9223372036854775808.0;
    if (d >= -kTwo63 && d < kTwo63) return static_cast<std::int64_t>(std::trunc(d));
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> Command::string(std::string_view key) const {
  const auto* value = member(fields_, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> Command::boolean(std::string_view key) const {
  const auto* value = member(fields_, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::vector<std::string>> Command::strings(std::string_view key) const {
  const auto* value = member(fields_, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace ostrel
