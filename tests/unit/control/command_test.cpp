// Turning a line into a command, and the typed accessors.
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/command.hpp"

namespace ostrel {
namespace {

using nlohmann::json;

// Feeds lines of text to Command::parse and checks which ones yield a command, then what cmd(),
// fields() and the typed accessors give back. Parsing comes first: a rejected line is an empty
// optional, so a test confirms that there is a command before it dereferences one. The accessor
// tests share withValue, which wraps one JSON value as member "v" of a valid command, and compare
// the result with a table row. An accessor reports a missing member and a value of the wrong type
// alike, as nullopt.
struct ParseCase {
  std::string line;
  // An engaged empty string is not the same as nullopt: {"cmd":""} is accepted, while {} is
  // rejected.
  std::optional<std::string> cmd;  // nothing: rejected
};

// The key must match exactly and the value is kept as sent, so "List" and " list " come back
// unchanged. JSON white space may surround the object, but any other trailing text rejects the
// whole line.
TEST(CommandParse, AcceptsOnlyObjectsWithAStringCmd) {
  // Rows with a NUL byte pass an explicit length, since a std::string built from a bare literal
  // would end at the first NUL. The count covers the bytes up to the end of the text: 14 for
  // {"cmd":"list"} plus the NUL makes 15.
  const ParseCase cases[] = {
      {R"({"cmd":"quit"})", "quit"},
      {R"({"cmd":""})", ""},
      {R"({"cmd":"List"})", "List"},
      {R"({"cmd":" list "})", " list "},
      {" \t\r\n{ \"cmd\" :\n\"list\" , \"x\" : [ 1 , 2 ] }\r\n ", "list"},
      {R"({"cmd":"a","cmd":"b"})", "b"},  // a repeated key: the last counts
      {R"({"cmd":"caf\u00e9\/"})", "caf\xC3\xA9/"},
      {R"({"CMD":"list"})", std::nullopt},
      {R"({"cmd":5})", std::nullopt},
      {R"({"cmd":null})", std::nullopt},
      {R"({"cmd":true})", std::nullopt},
      {R"({"cmd":["list"]})", std::nullopt},
      {R"({"cmd":{"x":1}})", std::nullopt},
      {R"(["cmd","list"])", std::nullopt},
      {R"("list")", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {R"({"cmd":"list"} x)", std::nullopt},
      {R"({"cmd":"list"}{})", std::nullopt},
      {"{\"cmd\":\"list\"}\f", std::nullopt},  // the form feed is no JSON white space
      {R"({"cmd":"list")", std::nullopt},
      {R"({"cmd":'list'})", std::nullopt},
      {R"({"cmd":"list",})", std::nullopt},
      {std::string("{\"cmd\":\"li\0st\"}", 15), std::nullopt},  // raw control character in a string
      {std::string("{\"cmd\":\"list\"}\0", 15), std::nullopt},  // the parser would stop at the NUL
      {std::string("{\"cmd\":\"list\"}\0{]", 17), std::nullopt},
      {std::string("{\"cmd\":\"list\\\0\"}", 16), std::nullopt},
      {R"({"cmd":"list","x":1e999999})", std::nullopt},  // beyond any double
      {R"({"cmd":"list","x":-1e999999})", std::nullopt},
      {R"({"cmd":"list","x":1e-999999})", "list"},       // underflows to zero
      {"", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto command = Command::parse(c.line);
    // Fatal on a mismatch, so past this point both optionals are engaged or both are empty, and
    // *c.cmd can be read whenever there is a command.
    ASSERT_EQ(command.has_value(), c.cmd.has_value());
    if (command) {
      EXPECT_EQ(command->cmd(), *c.cmd);
    }
  }
}

TEST(CommandParse, FieldsHoldTheWholeObject) {
  const auto quit = Command::parse(R"({"cmd":"quit"})");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->fields(), json({{"cmd", "quit"}}));

  const auto start = Command::parse(R"({"cmd":"start","pid":12,"extra":{"a":[null]},"mode":"meeting"})");
  ASSERT_TRUE(start);
  // Compares parsed values rather than text, so member order and spacing don't matter; "cmd"
  // itself and the nested null must still be there.
  EXPECT_EQ(start->fields(), json::parse(R"({"cmd":"start","pid":12,"extra":{"a":[null]},"mode":"meeting"})"));
}

// The object is the first level and the arrays add depth - 1 more: nested(3) gives
// {"cmd":"list","x":[[]]}.
std::string nested(std::size_t depth) {
  return R"({"cmd":"list","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(CommandParse, DeepNestingIsRejectedWithoutParsing) {
  // 512 levels, the object included, is the deepest accepted; one more array tips it over.
  EXPECT_TRUE(Command::parse(nested(512)));
  EXPECT_FALSE(Command::parse(nested(513)));
  EXPECT_FALSE(Command::parse(nested(100000)));
  EXPECT_FALSE(Command::parse(std::string(10'000'000, '[')));
  // Brackets inside strings are text, also after escaped quotes.
  const std::string text = R"({"cmd":"list","x":"\"[)" + std::string(100000, '[') + R"("})";
  // The string holds 100001 brackets after an escaped quote. Taking that quote for the string's
  // end would count them as nesting and exceed the limit.
  EXPECT_TRUE(Command::parse(text));
}

// The command `name` with member "v" holding the JSON text `value`, or
// without "v" when `value` is empty.
Command withValue(const std::string& name, const std::string& value) {
  // Both parts are pasted in unescaped, so `value` must be valid JSON: "start" and "5" give
  // {"cmd":"start","v":5}. A string value needs its own quotes.
  const std::string line = R"({"cmd":")" + name + (value.empty() ? "\"}" : R"(","v":)" + value + "}");
  auto command = Command::parse(line);
  // ASSERT_TRUE can't be used in a function that returns a value, so a failed parse is recorded
  // here and the fallback below lets the caller go on. The fallback has no "v", so accessors on it
  // would find nothing.
  EXPECT_TRUE(command) << line;
  return command.value_or(*Command::parse(R"({"cmd":"none"})"));
}

struct IntCase {
  std::string value;  // the JSON text of "v"; empty: member missing
  std::optional<std::int64_t> expected;
};

// Fractions are cut toward zero, and values outside the int64 range give nullopt instead of being
// clamped. 9007199254740993 is 2^53 + 1, which a double can't hold, so that row fails if integers
// take a detour through double.
TEST(CommandAccessors, Int64) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const IntCase cases[] = {
      {"", std::nullopt},
      {"0", 0},
      {"-0", 0},
      {"123", 123},
      {"-42", -42},
      {"123.9", 123},
      {"-3.7", -3},
      {"0.5", 0},
      {"-0.5", 0},
      {"1e2", 100},
      {"2147483648", 2147483648LL},
      {"9223372036854775807", kMax},   // taken exactly, not through a double
      {"9007199254740993", 9007199254740993LL},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},  // 2^63
      {"18446744073709551615", std::nullopt},
      {"1e19", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"-9223372036854775809", kMin},  // a double that rounds to -2^63
      {"\"123\"", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(withValue("start", c.value).int64("v"), c.expected);
  }
}

struct TextCase {
  std::string value;
  std::optional<std::string> string;
  std::optional<bool> boolean;
};

// Neither accessor converts: "true" in quotes is only a string, and 1 and 0 are not booleans. Both
// are called on every value, so each row also checks the accessor that must refuse it.
TEST(CommandAccessors, StringAndBoolean) {
  const TextCase cases[] = {
      {"", std::nullopt, std::nullopt},
      {R"("meeting")", "meeting", std::nullopt},
      {R"("")", "", std::nullopt},
      {R"(" a\tb ")", " a\tb ", std::nullopt},
      {R"("false")", "false", std::nullopt},
      {R"("true")", "true", std::nullopt},
      {"true", std::nullopt, true},
      {"false", std::nullopt, false},
      {"1", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"5.5", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[\"x\"]", std::nullopt, std::nullopt},
      {"{\"x\":true}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto command = withValue("watch", c.value);
    EXPECT_EQ(command.string("v"), c.string);
    EXPECT_EQ(command.boolean("v"), c.boolean);
  }
  // Keys are compared exactly.
  const auto command = Command::parse(R"({"cmd":"watch","On":false})");
  ASSERT_TRUE(command);
  // Comparing with nullopt tells a missing key from a stored false; matching "On" regardless of
  // case would return false here and fail.
  EXPECT_EQ(command->boolean("on"), std::nullopt);
}

// A list argument: its string elements only, in order; anything but an
// array counts as not given.
TEST(CommandAccessors, Strings) {
  using List = std::optional<std::vector<std::string>>;
  // An empty array, or one with its non-strings filtered out, still counts as given: [] expects an
  // engaged optional holding an empty vector, not nullopt.
  const std::pair<const char*, List> cases[] = {
      {R"(["Ngozi","Ingrid Halvorsen"])", List{{"Ngozi", "Ingrid Halvorsen"}}},
      {R"([])", List{std::vector<std::string>{}}},
      {R"([1,"a",null,["b"],{"c":"d"},true,"e",""])", List{{"a", "e", ""}}},
      {R"("Ngozi")", std::nullopt},
      {R"({"0":"Ngozi"})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(withValue("start", value).strings("v"), expected);
  }
  const auto missing = Command::parse(R"({"cmd":"start"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->strings("v"), std::nullopt);
}

}  // namespace
}  // namespace ostrel
