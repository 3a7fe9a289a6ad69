// The event writer: the exact line format, dropped events, whole lines from
// concurrent emitters, and the real standard-output path.
#include <csignal>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/wire.hpp"
#include "support/wire_capture.hpp"

namespace ostrel {
namespace {

using nlohmann::json;

// One row of the format table: a label for failure output, the event handed to the writer, and the
// exact bytes expected back.
struct FormatCase {
  const char* name;
  Event event;
  std::optional<std::string> line;  // nothing: the event is dropped
};

// JSON has no spelling for NaN or infinity, so rows built with these two values expect no line at
// all rather than null or a substitute number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Bad text and bad values are treated differently: invalid UTF-8 is repaired and the event still
// goes out, while a non-finite number, a binary value or a top-level array loses the whole event.
// In the repair row the stray FF and the cut-off E2 82 each become one U+FFFD, written EF BF BD.
// Some literals are split in two because a hex escape takes every hex digit after it, so \xFF
// followed directly by b would be read as one longer escape.
std::vector<FormatCase> formatCases() {
  return {
      {"hello", {{"ev", "hello"}, {"pid", 4321}, {"version", 1}}, R"({"ev":"hello","pid":4321,"version":1})"},
      {"keys sorted at every level",
       {{"ev", "apps"},
        {"apps", json::array({{{"pid", 7}, {"output", false}, {"name", "N"}, {"mic", true}, {"meeting", true},
                               {"bundle", "b"}}})}},
       R"({"apps":[{"bundle":"b","meeting":true,"mic":true,"name":"N","output":false,"pid":7}],"ev":"apps"})"},
      {"keys by byte order, upper case first", {{"b", 1}, {"B", 2}, {"a", 3}, {"ev", "x"}},
       R"({"B":2,"a":3,"b":1,"ev":"x"})"},
      {"empty array", {{"apps", json::array()}, {"ev", "apps"}}, R"({"apps":[],"ev":"apps"})"},
      {"array of strings in order", {{"ev", "started"}, {"s", {"mic", "sys"}}}, R"({"ev":"started","s":["mic","sys"]})"},
      {"quote, backslash, line feed", {{"ev", "e"}, {"m", "a\"b\\c\nd"}}, R"({"ev":"e","m":"a\"b\\c\nd"})"},
      {"solidus escaped", {{"ev", "e"}, {"m", "a/b"}}, R"({"ev":"e","m":"a\/b"})"},
      {"non-ASCII as raw bytes", {{"ev", "e"}, {"m", "\xE2\x86\x92 \xF0\x9F\x98\x80"}},
       "{\"ev\":\"e\",\"m\":\"\xE2\x86\x92 \xF0\x9F\x98\x80\"}"},
      {"control characters escaped", {{"ev", "e"}, {"m", std::string("\x01\b\f\r\t\x1f\x7f", 7)}},
       "{\"ev\":\"e\",\"m\":\"\\u0001\\b\\f\\r\\t\\u001f\x7f\"}"},
      {"NUL escaped", {{"ev", "e"}, {"m", std::string("a\0b", 3)}}, R"({"ev":"e","m":"a\u0000b"})"},
      {"invalid UTF-8 repaired", {{"ev", "e"}, {"m", "a\xFF" "b\xE2\x82"}},
       "{\"ev\":\"e\",\"m\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}"},
      {"invalid UTF-8 in a key repaired", {{"ev", "e"}, {"k\xC0", 1}}, "{\"ev\":\"e\",\"k\xEF\xBF\xBD\":1}"},
      {"integer extremes",
       {{"ev", "n"}, {"lo", std::numeric_limits<std::int64_t>::min()}, {"hi", std::numeric_limits<std::uint64_t>::max()}},
       R"({"ev":"n","hi":18446744073709551615,"lo":-9223372036854775808})"},
      {"doubles shortest", {{"ev", "n"}, {"a", 0.1}, {"b", -2.5}, {"c", 1e300}}, R"({"a":0.1,"b":-2.5,"c":1e+300,"ev":"n"})"},
      {"null and booleans", {{"ev", "n"}, {"a", nullptr}, {"b", true}, {"c", false}}, R"({"a":null,"b":true,"c":false,"ev":"n"})"},
      {"NaN dropped", {{"ev", "level"}, {"mic", kNaN}}, std::nullopt},
      {"infinity dropped", {{"ev", "level"}, {"mic", -kInf}}, std::nullopt},
      {"NaN deep inside dropped", {{"ev", "apps"}, {"apps", json::array({{{"x", json::array({1.0, kInf})}}})}}, std::nullopt},
      {"not an object dropped", json::array({1, 2}), std::nullopt},
      {"binary value dropped", {{"ev", "b"}, {"x", json::binary({1, 2})}}, std::nullopt},
  };
}

TEST(WireFormat, SerializesEveryCaseExactly) {
  for (const auto& c : formatCases()) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a dropped event matches only a row without a line, and an empty
    // string would not pass for a drop.
    EXPECT_EQ(Wire::serialize(c.event), c.line);
  }
}

TEST(WireFormat, DoublesReadBackToTheSameValue) {
  // The values cover both ends of the double range, from 5e-324, the smallest denormal, to
  // 1.7976931348623157e308, the largest finite value, plus 1.0 / 3, which has no short decimal
  // form.
  for (double d : {0.1, 1.0 / 3, -0.0, 5e-324, 1.7976931348623157e308, 123456789.123456789, 1e21, 0.25}) {
    const auto line = Wire::serialize({{"ev", "n"}, {"d", d}});
    // Stops here if the event was dropped, since the next line dereferences the optional.
    ASSERT_TRUE(line);
    const double back = json::parse(*line)["d"].get<double>();
    EXPECT_EQ(back, d) << *line;
  }
}

// One call of Wire::error and the line it must produce. Without a code the key is left out
// entirely instead of being written as null.
struct ErrorCase {
  const char* where;
  const char* message;
  std::optional<std::int32_t> code;
  const char* line;
};

TEST(WireError, WritesTheErrorShape) {
  const ErrorCase cases[] = {
      {"tap", "x", -50, R"({"code":-50,"ev":"error","message":"x","where":"tap"})"},
      {"cmd", "unknown command ", std::nullopt, R"({"ev":"error","message":"unknown command ","where":"cmd"})"},
      {"tap", "y", std::numeric_limits<std::int32_t>::min(),
       R"({"code":-2147483648,"ev":"error","message":"y","where":"tap"})"},
      {"mic", "two\nlines", std::nullopt, R"({"ev":"error","message":"two\nlines","where":"mic"})"},
  };
  // The capture has to exist before the first call, because the lines are read back from it after
  // all four errors are written.
  test::WireCapture capture;
  for (const auto& c : cases) Wire::error(c.where, c.message, c.code);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.emplace_back(c.line);
  EXPECT_EQ(capture.lines(), expected);
}

TEST(WireEmit, DroppedEventLeavesNoTraceAndTheNextIsWritten) {
  // One NaN is enough to lose the first event although its sys value is fine. The capture then
  // holds the second line alone, with no empty or partial line before it.
  test::WireCapture capture;
  Wire::emit({{"ev", "level"}, {"mic", kNaN}, {"sys", 0.5}});
  Wire::emit({{"ev", "level"}, {"mic", 0.5}, {"sys", 0.25}});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{R"({"ev":"level","mic":0.5,"sys":0.25})"});
}

TEST(WireEmit, ConcurrentEmittersNeverMixLines) {
  test::WireCapture capture;
  constexpr int kPerThread = 2000;
  // Each thread repeats its own letter, so a line holding bytes from both threads equals neither
  // expected line.
  const std::string payloads[] = {std::string(300, 'a'), std::string(300, 'b')};
  std::vector<std::thread> threads;
  // The lambda keeps a reference to the array element, not to a loop copy. The array outlives the
  // threads because they are joined before the test ends.
  for (const auto& payload : payloads)
    threads.emplace_back([&payload] {
      for (int i = 0; i < kPerThread; ++i) Wire::emit({{"ev", "x"}, {"m", payload}});
    });
  // Every emit must have finished before the lines are read, otherwise the count below would
  // depend on timing.
  for (auto& t : threads) t.join();
  const auto lines = capture.lines();
  // Checks the total first: two threads of 2000 events give 4000 lines, so a lost or split line
  // shows up here before the contents are compared.
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  int counts[2] = {0, 0};
  for (const auto& line : lines) {
    const bool isA = line == *Wire::serialize({{"ev", "x"}, {"m", payloads[0]}});
    const bool isB = line == *Wire::serialize({{"ev", "x"}, {"m", payloads[1]}});
    ASSERT_TRUE(isA || isB) << line.substr(0, 60);
    ++counts[isA ? 0 : 1];
  }
  EXPECT_EQ(counts[0], kPerThread);
  EXPECT_EQ(counts[1], kPerThread);
}

// Points file descriptor 1 at a pipe for the life of the fixture.
class StdoutPipe {
 public:
  // Keeps a duplicate of the real standard output, puts the pipe's write end in its place and
  // closes the spare descriptor. From then on fd 1 is the only write end, so replacing it is
  // enough to give the reader an end of file.
  StdoutPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  // Standard output is put back before the saved duplicate is closed. Running restore a second
  // time does no harm, since it just points fd 1 at the same place again.
  ~StdoutPipe() {
    restore();
    ::close(saved_);
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  void restore() { ::dup2(saved_, STDOUT_FILENO); }
  // Everything written until fd 1 is restored.
  std::string drainAfterRestore() {
    // Must come before the read loop: while fd 1 still is a write end, read would wait for more
    // data instead of returning 0. Nothing reads while the test writes, so this suits only output
    // that fits in the pipe's buffer.
    restore();
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  void closeReadEnd() {
    ::close(fds_[0]);
    // The -1 tells the destructor that this end is already closed, so it does not close a number
    // the system may have given to another file since.
    fds_[0] = -1;
  }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(WireStdout, WholeLinesFromFourThreadsThroughAFullPipe) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::string all;
  {
    // The inner scope brings the real standard output back before the checks below, so their
    // failure messages don't go into the pipe. The reader starts before the writers, which would
    // otherwise block for good once the pipe is full.
    StdoutPipe pipe;
    // Lines larger than the pipe's buffer force partial writes.
    std::thread reader([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(pipe.readEnd(), buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // Every seventh event, starting with the first, carries 100000 characters, which makes 72
        // long lines per thread among 428 short ones. The letter follows the thread number: thread
        // 2 writes only c.
        for (int i = 0; i < kPerThread; ++i)
          Wire::emit({{"ev", "x"}, {"t", t}, {"m", std::string(i % 7 == 0 ? 100000 : 50, 'a' + t)}});
      });
    for (auto& t : threads) t.join();
    pipe.restore();  // closes the last write end, so the reader sees the end
    reader.join();
  }
  std::size_t lines = 0, start = 0;
  // Cuts the stream at line feeds. A missing final line feed stops the test, a torn line fails to
  // parse, and text from another thread shows up as a letter that does not match the event's own
  // t.
  while (start < all.size()) {
    const auto end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const auto event = json::parse(all.substr(start, end - start));
    const auto& m = event["m"].get_ref<const std::string&>();
    EXPECT_EQ(m, std::string(m.size(), static_cast<char>('a' + event["t"].get<int>())));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(WireStdout, ClosedReaderIsIgnored) {
  // By default SIGPIPE ends the process when a pipe without a reader is written to. Ignored, it
  // lets the write fail with EPIPE, which is the case under test.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::string after;
  {
    StdoutPipe pipe;
    pipe.closeReadEnd();
    Wire::emit({{"ev", "x"}});  // EPIPE: returns without a trace
  }
  {
    // A fresh pipe shows that the earlier failure left nothing behind: the next event arrives
    // whole, with no remains of the lost one in front.
    StdoutPipe pipe;
    Wire::emit({{"ev", "y"}});
    after = pipe.drainAfterRestore();
  }
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(after, "{\"ev\":\"y\"}\n");
}

}  // namespace
}  // namespace ostrel
