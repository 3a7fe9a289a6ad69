// The reader's side of the protocol on arbitrary bytes: the line splitter
// (whole and cut into chunks), UTF-8 repair, trimming, the cut of the
// rejection message, the command parser and its accessors, and the answer to
// each line. The input is the byte stream itself, after one leading byte that
// says where the stream is cut into reads.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "control/command.hpp"
#include "control/input_loop.hpp"
#include "text/utf8.hpp"
#include "control/wire.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace ostrel;
using fuzz::decode;
using fuzz::require;

// The chunk must be at least 1, or the loop would not advance. Lines are copied, so the result
// does not depend on how long the views passed to the callback stay valid.
std::vector<std::string> splitInChunks(std::string_view stream, std::size_t chunk) {
  input::LineSplitter splitter;
  std::vector<std::string> lines;
  const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t i = 0; i < stream.size(); i += chunk) splitter.feed(stream.substr(i, chunk), onLine);
  // Hands over a last line that has no line feed; without this call it would be missing from the
  // result.
  splitter.finish(onLine);
  return lines;
}

// Lines end at each line feed, which goes with one carriage return right
// before it; a last piece without a line feed is a line as it is.
std::vector<std::string> referenceSplit(std::string_view stream) {
  // For example "a\r\nb\n\nc\r" gives "a", "b", an empty line and "c\r".
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != '\n') continue;
    std::string_view line = stream.substr(start, i - start);
    // Just one carriage return goes: "a\r\r\n" leaves "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = i + 1;
  }
  // A stream that ends in a line feed adds no empty line after it.
  if (start < stream.size()) lines.emplace_back(stream.substr(start));
  return lines;
}

// Tab is named separately because Unicode files it under control characters, not space separators.
// Carriage return is a control character too and does not count as space here.
bool isSpace(utf8proc_int32_t cp) {
  return cp == 0x09 || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// Empty text counts as all space, which checkTrim needs when nothing was removed. Ill-formed text
// does not, so a trim that cut through a character's bytes is noticed.
bool allSpace(std::string_view text) {
  const auto points = decode(text);
  if (!points) return false;
  for (auto cp : *points)
    if (!isSpace(cp)) return false;
  return true;
}

// Counts characters as a reader sees them: "e" followed by a combining accent is one. Text that is
// not well-formed counts as 0.
std::size_t clusters(std::string_view text) {
  const auto points = decode(text);
  if (!points) return 0;
  std::size_t count = 0;
  // The state must last through the whole text, since some breaks depend on more than two
  // neighbours: four regional indicators in a row make two flags.
  utf8proc_int32_t previous = -1, state = 0;
  for (auto cp : *points) {
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) ++count;
    previous = cp;
  }
  return count;
}

// A scalar has depth 0, an empty array 1 and [[1]] 2.
std::size_t depth(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, depth(element));
  return deepest + 1;
}

void checkRepair(std::string_view raw, const std::string& repaired) {
  require(decode(repaired).has_value(), "repaired text is well-formed UTF-8");
  require(utf8::repaired(repaired) == repaired, "repair is idempotent");
  // For ill-formed input the exact replacement is left open; the two checks above still apply.
  if (decode(raw)) require(repaired == raw, "well-formed text is left as it is");
}

void checkTrim(const std::string& line, std::string_view trimmed) {
  // This has to come first, because the subtraction below means something only for pointers into
  // the same line. An empty result must point into the line or at its end as well.
  require(trimmed.data() >= line.data() && trimmed.data() + trimmed.size() <= line.data() + line.size(),
          "trim returns a piece of its line");
  const auto before = std::string_view(line).substr(0, static_cast<std::size_t>(trimmed.data() - line.data()));
  const auto after = std::string_view(line).substr(before.size() + trimmed.size());
  require(allSpace(before) && allSpace(after), "trim removes only tabs and space separators");
  require(input::trim(trimmed) == trimmed, "nothing is left to trim");
}

void checkCut(std::string_view text) {
  const std::size_t total = clusters(text);
  std::size_t previous = 0;
  // The counts need not ascend, as total may be below 80, but the sizes still may not shrink:
  // three ASCII characters give 0, 1, 2, 3 and 3 bytes.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{80}, total}) {
    const std::string cut = input::firstCharacters(text, count);
    require(text.substr(0, cut.size()) == cut, "the cut is a prefix");
    require(cut.size() >= previous, "a longer cut is never shorter");
    // A cut through a code point's bytes would not decode, would count as 0 and so would fail here
    // for a count of 1 or more.
    require(clusters(cut) == std::min(count, total), "the cut holds exactly the characters asked for");
    previous = cut.size();
  }
  require(input::firstCharacters(text, total) == text, "a cut at the length keeps everything");
}

void checkCommand(std::string_view trimmed, const std::optional<Command>& command) {
  // Parses without exceptions: bad JSON gives a discarded value, which is not an object and so
  // ends the condition below at its first test.
  const auto parsed = nlohmann::json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  const bool isCommand = parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string() &&
                         trimmed.find('\0') == std::string_view::npos && depth(parsed) <= 512;
  require(command.has_value() == isCommand, "accepted exactly the objects with a string cmd");
  if (!command) return;
  require(command->fields() == parsed, "fields are the whole object");
  require(command->cmd() == parsed["cmd"].get<std::string>(), "cmd is the member's string");
  // Tries the three accessors on each member, whatever its type, so the wrong type is asked for as
  // often as the right one.
  for (const auto& [key, value] : command->fields().items()) {
    const auto number = command->int64(key);
    const auto text = command->string(key);
    const auto flag = command->boolean(key);
    require(text.has_value() == value.is_string(), "strings are read only from strings");
    require(flag.has_value() == value.is_boolean(), "booleans are read only from booleans");
    if (!value.is_number()) require(!number, "integers are read only from numbers");
    if (value.is_number_float()) {
      const double d = value.get<double>();
      // The upper bound is exclusive because the largest int64 has no exact double; the next
      // double up is 2^63, which no longer fits. The lower bound, -2^63, is exact and fits.
      const bool inRange = d >= -9223372036854775808.0 && d < 9223372036854775808.0;
      require(number.has_value() == inRange, "a double in range is read");
      // Truncation goes toward zero, so -2.7 reads as -2. The truncated value is itself a double,
      // so converting the integer back loses nothing.
      if (number) require(static_cast<double>(*number) == std::trunc(d), "a double is truncated");
    }
  }
}

// One line as the reader handles it, against what it writes and hands on.
void checkLine(std::string_view raw) {
  const std::string line = utf8::repaired(raw);
  checkRepair(raw, line);
  const std::string_view trimmed = input::trim(line);
  checkTrim(line, trimmed);
  checkCut(trimmed);
  // Blank lines never reach the parser here, as they must get no answer rather than a rejection.
  const auto command = trimmed.empty() ? std::nullopt : Command::parse(trimmed);
  if (!trimmed.empty()) checkCommand(trimmed, command);

  std::vector<std::string> written;
  Wire::setSink([&](std::string_view bytes) { written.emplace_back(bytes); });
  std::vector<std::string> accepted;
  LineWriter events;
  // Takes the raw bytes, so its outcome has to match the repair, trim and parse done one by one
  // above.
  input::handleLine(raw, [&](Command c) { accepted.push_back(c.cmd()); }, events);
  // The sink refers to the local vector, so it must be gone before this function returns.
  Wire::setSink(nullptr);

  if (trimmed.empty()) {
    require(written.empty() && accepted.empty(), "a blank line is skipped");
  } else if (command) {
    require(written.empty() && accepted == std::vector<std::string>{command->cmd()}, "a command is handed on");
  } else {
    // The JSON and its line feed arrive at the sink as two separate writes.
    require(accepted.empty() && written.size() == 2 && written[1] == "\n", "a rejected line gets one line");
    const auto event = nlohmann::json::parse(written[0], nullptr, false);
    const nlohmann::json expected = {{"ev", "error"}, {"where", "cmd"},
                                     {"message", "not a command: " + input::firstCharacters(trimmed, 80)}};
    // Compared as parsed values, so key order and escaping play no part here.
    require(event == expected, "the rejection names the line's first 80 characters");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input lacks even the leading byte, and size - 1 would wrap.
  if (size == 0) return 0;
  // Reads of 1 to 17 bytes: a leading byte of 20 gives 4. At 1, a carriage return and its line
  // feed arrive in separate reads.
  const std::size_t chunk = data[0] % 17 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // A chunk longer than the stream feeds it in one piece, and the added 1 keeps the chunk above
  // zero for an empty stream.
  const auto lines = splitInChunks(stream, stream.size() + 1);
  require(lines == referenceSplit(stream), "lines split at line feeds");
  require(splitInChunks(stream, chunk) == lines, "how reads cut the stream does not matter");
  for (const auto& line : lines) checkLine(line);
  return 0;
}
