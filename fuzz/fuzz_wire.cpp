// The event writer on arbitrary events built from the input: every event
// that can be written comes out as one line of compact JSON with sorted keys,
// no raw control character and every solidus escaped, which a JSON parser
// reads back to the same values (strings as their UTF-8 repair); an event
// holding a NaN or an infinity anywhere is dropped whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "text/utf8.hpp"
#include "control/wire.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;
using fuzz::require;

std::string text(FuzzedDataProvider& in) {
  // Short strings of arbitrary bytes, now and then one of the characters
  // the writer treats specially.
  static const char* const kSpecial[] = {"/", "\"", "\\", "\n", "\x7f", "\xe2\x80\xa8", "\xe2\x86\x92",
                                         "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\0"};
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    std::string s;
    for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) {
      const auto* piece = kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
      s.append(piece, std::max<std::size_t>(std::strlen(piece), 1));
    }
    return s;
  }
  return in.ConsumeRandomLengthString(24);
}

json value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth < 4 ? 7 : 5)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return in.ConsumeIntegral<std::uint64_t>();
    case 4: {
      // Any bit pattern: NaNs, infinities, subnormals and negative zero too.
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 5: return text(in);
    case 6: {
      json array = json::array();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) array.push_back(value(in, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) object[text(in)] = value(in, depth + 1);
      return object;
    }
  }
}

bool finite(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& element : v)
      if (!finite(element)) return false;
  }
  return true;
}

// What a reader gets back: every string and key repaired; keys that repair
// to the same text keep the value written last (the higher original key).
json repaired(const json& v, bool& keysChanged) {
  if (v.is_string()) return utf8::repaired(v.get<std::string>());
  if (v.is_array()) {
    json out = json::array();
    for (const auto& element : v) out.push_back(repaired(element, keysChanged));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : v.items()) {
      const std::string k = utf8::repaired(key);
      keysChanged |= k != key;
      out[k] = repaired(member, keysChanged);
    }
    return out;
  }
  return v;
}

// Keys of each object in strictly ascending byte order, as written.
struct KeyOrder : nlohmann::json_sax<json> {
  std::vector<std::string> last;  // per open object
  std::vector<bool> any;
  bool sorted = true;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(std::int64_t) override { return true; }
  bool number_unsigned(std::uint64_t) override { return true; }
  bool number_float(double, const std::string&) override { return true; }
  bool string(std::string&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    last.emplace_back();
    any.push_back(false);
    return true;
  }
  bool key(std::string& k) override {
    if (any.back() && !(last.back() < k)) sorted = false;
    last.back() = k;
    any.back() = true;
    return true;
  }
  bool end_object() override {
    last.pop_back();
    any.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void checkLine(const std::string& line, const json& event) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    require(c >= 0x20, "no raw control character");
    if (c == '/') require(i > 0 && line[i - 1] == '\\', "every solidus escaped");
  }
  require(line.find(": ") == std::string::npos || line.find('"') < line.find(": "), "compact form");
  bool keysChanged = false;
  const json expected = repaired(event, keysChanged);
  const json back = json::parse(line, nullptr, false);
  require(!back.is_discarded(), "the line is JSON");
  require(back == expected, "the line reads back to the event's values");
  if (!keysChanged) {
    KeyOrder order;
    require(json::sax_parse(line, &order) && order.sorted, "keys in ascending byte order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  json event = json::object();
  event["ev"] = text(in);
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) event[text(in)] = value(in, 1);

  const auto line = Wire::serialize(event);
  require(line.has_value() == finite(event), "dropped exactly when a number is not finite");

  std::vector<std::string> written;
  Wire::setSink([&](std::string_view bytes) { written.emplace_back(bytes); });
  Wire::emit(event);
  Wire::setSink(nullptr);
  if (!line) {
    require(written.empty(), "a dropped event writes nothing");
    return 0;
  }
  require(written == std::vector<std::string>{*line, "\n"}, "one line, then its line feed");
  checkLine(*line, event);
  return 0;
}
