// The reader's steps: line splitting, UTF-8 repair, trimming, the cut of the
// rejection message, and the whole loop over a pipe.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/input_loop.hpp"
#include "text/utf8.hpp"
#include "support/event_capture.hpp"

namespace ostrel {
namespace {

using namespace std::string_literals;

// The tests take the input path from the inside out: splitting chunks into lines, repairing and
// trimming text, cutting a message, judging one line, then running the whole loop on a real pipe.
// The first steps are table driven, each row naming an input and the exact output. Lines and
// commands are handed on through callbacks, which the tests collect in vectors, while rejections
// are read from an EventCapture. The loop tests need a second thread, because one side has to
// write or watch while the other reads, and the loop returns only after the write end is closed.
struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

TEST(LineSplitter, SplitsOnLineFeedAndDropsOneCarriageReturn) {
  // A carriage return is dropped only when a line feed follows it directly. With the chunks "a\r"
  // and "\nb" that is not known until the second chunk, so the decision has to carry over between
  // calls.
  const SplitCase cases[] = {
      {"plain", {"a\nb\n"}, {"a", "b"}},
      {"CR LF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"CR LF across chunks", {"a\r", "\nb"}, {"a", "b"}},
      {"only one CR dropped", {"a\r\r\n"}, {"a\r"}},
      {"lone CR stays", {"a\rb\n"}, {"a\rb"}},
      {"last line without LF", {"a\nb"}, {"a", "b"}},
      {"CR at the very end stays", {"a\r"}, {"a\r"}},
      {"line across many chunks", {"ab", "c", "d\ne", "f"}, {"abcd", "ef"}},
      {"empty lines", {"\n\r\n\n"}, {"", "", ""}},
      {"NUL bytes kept", {"a\0b\n"s}, {"a\0b"s}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input::LineSplitter splitter;
    std::vector<std::string> lines;
    const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
    for (const auto& chunk : c.chunks) splitter.feed(chunk, onLine);
    // Hands on a last line that has no line feed. After "a\nb\n" nothing is left over, so no empty
    // third line may appear, and no chunks at all give no line.
    splitter.finish(onLine);
    EXPECT_EQ(lines, c.lines);
  }
}

// A row has separate results for served and refused lines, so a line that shows up in both, or in
// neither, fails.
struct OverlongCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::vector<std::string> heads;  // what is reported of each overlong line
};

TEST(LineSplitter, ReportsALineOverTheLimitOnceAndDropsTheRestOfIt) {
  // With a limit of 4, the chunks "ab", "cd", "ef", "gh\nx", "y\n" go over at the "e": "abcd" is
  // reported, everything up to the line feed is dropped, and "x" and "y" join into the next line.
  const OverlongCase cases[] = {
      {"at the limit", {"abcd\nx\n"}, {"abcd", "x"}, {}},
      {"at the limit with CR LF", {"abcd\r\nx"}, {"abcd", "x"}, {}},
      {"CR LF across chunks at the limit", {"ab", "cd\r", "\nx"}, {"abcd", "x"}, {}},
      {"one byte over", {"abcde\nx\n"}, {"x"}, {"abcd"}},
      {"one byte and a CR over", {"abcde\r\nx\n"}, {"x"}, {"abcd"}},
      {"over across chunks", {"ab", "cd", "ef", "gh\nx", "y\n"}, {"xy"}, {"abcd"}},
      {"rest arrives in many chunks", {"abcdef", "gh", "ij", "kl\nx\n"}, {"x"}, {"abcd"}},
      {"two long lines", {"abcdef\nghijkl\nx"}, {"x"}, {"abcd", "ghij"}},
      {"never ends", {"abcdefgh", "ijkl"}, {}, {"abcd"}},
      {"empty lines around", {"\nabcdefgh\n\n"}, {"", ""}, {"abcd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input::LineSplitter splitter(4);
    std::vector<std::string> lines;
    std::vector<std::string> heads;
    const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
    const auto onOverlong = [&](std::string_view head) { heads.emplace_back(head); };
    for (const auto& chunk : c.chunks) {
      splitter.feed(chunk, onLine, onOverlong);
      // One byte above the limit of 4 is allowed: after "ab" and "cd\r" the line is exactly full,
      // and the carriage return stays undecided until the next chunk brings the line feed.
      EXPECT_LE(splitter.held(), 5u);
    }
    // No overlong callback is passed here: a line that never ends has already been reported during
    // feed, and finish must not hand its remains on as a line.
    splitter.finish(onLine);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(heads, c.heads);
  }
}

TEST(LineSplitter, HoldsNoMoreThanTheLimitOfAnEndlessLine) {
  input::LineSplitter splitter;
  const std::string chunk(64 * 1024, 'x');
  std::size_t overlong = 0;
  std::size_t mostHeld = 0;
  std::vector<std::string> lines;
  const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
  const auto onOverlong = [&](std::string_view head) {
    ++overlong;
    // The head is as long as the limit itself, although the chunk that crossed it may have brought
    // more.
    EXPECT_EQ(head.size(), input::kMaxLineBytes);
  };
  for (int i = 0; i < 1024; ++i) {  // 64 MiB
    splitter.feed(chunk, onLine, onOverlong);
    mostHeld = std::max(mostHeld, splitter.held());
  }
  // The "xx" still belongs to the endless line and is dropped with it. Its line feed ends the
  // dropping, so the command after it must come through whole.
  splitter.feed("xx\n{\"cmd\":\"list\"}\n", onLine, onOverlong);
  EXPECT_LE(mostHeld, input::kMaxLineBytes + 1);
  EXPECT_EQ(overlong, 1u);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"cmd":"list"})"});
}

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, RepairsEachMaximalSubpartToOneReplacement) {
  // E2 82 is a valid beginning of a sequence, so both bytes become one replacement, while E0
  // cannot be followed by 80, so each byte of E0 80 AF gets its own. Literals such as "a\xFF" "b"
  // are split because the b would otherwise be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kFFFD + "b"},
      {"\x80", kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},      // overlong three-byte form
      {"\xE2\x82", kFFFD},                          // truncated at the end
      {"\xE2\x82" "b", kFFFD + "b"},                // truncated in the middle
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},      // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xF0\x9F\x98", kFFFD},
      {"\xF8\x88\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
      {"\0"s, "\0"s},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::repaired(in), out);
}

TEST(Trim, TabAndSpaceSeparatorsOnly) {
  // Trimming has to compare whole code points: taking the byte A0 off the end of C3 A0 would leave
  // a lone C3, which is broken UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {" \t x \t ", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},              // U+00A0
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},      // U+3000
      {"\xE1\x9A\x80x\xE1\x9A\x80", "x"},      // U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},  // U+2000, U+200A, U+2005
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},      // U+202F, U+205F
      {"   ", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is no space separator
      {"\fx\f", "\fx\f"},                      // U+000C stays
      {"\vx", "\vx"},                          // U+000B
      {"x\r", "x\r"},                          // a lone carriage return
      {"\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},          // U+0085
      {"\xE2\x80\xA8x\xE2\x80\xA9", "\xE2\x80\xA8x\xE2\x80\xA9"},  // U+2028, U+2029
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},      // U+180E, no longer a space separator
      {" a b ", "a b"},
      {"\xC3\xA0", "\xC3\xA0"},                // ends in A0 but is U+00E0
      {"x\xE2\x82\xA0", "x\xE2\x82\xA0"},      // ends in A0 but is U+20A0
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(input::trim(in), out) << in;
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FirstCharacters, CutsAtWholeGraphemeClusters) {
  const std::string eAcute = "e\xCC\x81";                              // e + combining acute
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";          // two regional indicators
  // Three emoji joined by two zero-width joiners: 18 bytes and five code points, but a single
  // character to the reader.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";   // L V T jamo: one syllable
  // After 79 x's the next cluster is the 80th and must be kept whole, however many bytes it has.
  // Regional indicators pair up from the left, so of two flags in a row only the first fits. A CR
  // LF pair is one cluster, so 81 pairs are cut to 80 pairs, which are 160 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("x", 100), repeat("x", 80)},
      {repeat("x", 80), repeat("x", 80)},
      {"short", "short"},
      {"", ""},
      {repeat("x", 79) + eAcute + "tail", repeat("x", 79) + eAcute},
      {repeat("x", 79) + flag + flag, repeat("x", 79) + flag},
      {repeat("x", 79) + family + "y", repeat("x", 79) + family},
      {repeat(hangul, 81), repeat(hangul, 80)},
      {repeat("\r\n", 81), repeat("\r\n", 80)},
      {repeat("\xE2\x86\x92", 90), repeat("\xE2\x86\x92", 80)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(input::firstCharacters(in, 80), out) << in;
}

struct LineCase {
  const char* name;
  std::string raw;
  // Empty when no command is handed on. A blank line has neither a command nor an event, which
  // tells skipping from rejecting.
  std::optional<std::string> accepted;  // the command name handed on
  std::vector<std::string> events;      // what is written
};

TEST(HandleLine, SkipsRejectsOrAccepts) {
  const std::string hundred = repeat("0123456789", 10);
  // The rows also fix the order of the steps: bad UTF-8 is repaired before parsing, so a broken
  // byte inside a name still gives a command. A form feed is not trimmed, so it reaches the parser
  // and spoils an otherwise good object.
  const LineCase cases[] = {
      {"not JSON", "hello", std::nullopt, {R"({"ev":"error","message":"not a command: hello","where":"cmd"})"}},
      {"blank", "", std::nullopt, {}},
      {"spaces and tabs", " \t \t", std::nullopt, {}},
      {"wide spaces only", "\xC2\xA0\xE3\x80\x80", std::nullopt, {}},
      {"spaces around", "  {\"cmd\":\"list\"}  ", "list", {}},
      {"wide spaces around", "\xE3\x80\x80{\"cmd\":\"list\"}\xC2\xA0", "list", {}},
      {"unknown names are the dispatcher's", R"({"cmd":"List"})", "List", {}},
      {"form feed after the object", "{\"cmd\":\"list\"}\f", std::nullopt,
       {R"({"ev":"error","message":"not a command: {\"cmd\":\"list\"}\f","where":"cmd"})"}},
      {"message cut at 80 characters", hundred, std::nullopt,
       {R"({"ev":"error","message":"not a command: )" + hundred.substr(0, 80) + R"(","where":"cmd"})"}},
      {"invalid UTF-8 repaired", "a\xFF" "b", std::nullopt,
       {R"({"ev":"error","message":"not a command: a)" + kFFFD + R"(b","where":"cmd"})"}},
      {"invalid UTF-8 inside a command", "{\"cmd\":\"li\xFFst\"}", "li" + kFFFD + "st", {}},
      {"NUL byte", "\0"s, std::nullopt, {R"({"ev":"error","message":"not a command: \u0000","where":"cmd"})"}},
      {"array", R"(["cmd","list"])", std::nullopt,
       {R"({"ev":"error","message":"not a command: [\"cmd\",\"list\"]","where":"cmd"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, so the exact comparison below sees the events of this line
    // alone.
    test::EventCapture capture;
    std::vector<std::string> accepted;
    input::handleLine(c.raw, [&](Command command) { accepted.push_back(command.cmd()); }, *capture.sink());
    EXPECT_EQ(capture.lines(), c.events);
    if (c.accepted) {
      EXPECT_EQ(accepted, std::vector<std::string>{*c.accepted});
    } else {
      EXPECT_TRUE(accepted.empty());
    }
  }
}

// Runs the loop over a pipe fed with `input`, returning the commands handed on.
std::vector<std::string> runOver(const std::string& input, EventSink& events) {
  int fds[2];
  // A fatal assertion is not possible here, since those may only be used in functions that return
  // void.
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large input from the reading thread would block
  // before the loop had started to drain it.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      // A write may take only part of the data, so the next one goes on from the bytes already
      // written.
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> names;
  // Runs on the calling thread and returns once the writer has closed its end and everything
  // before that has been read.
  input::run(fds[0], [&](Command command) { names.push_back(command.cmd()); }, events);
  writer.join();
  ::close(fds[0]);
  return names;
}

TEST(InputRun, HandsOnEveryCommandThenQuit) {
  test::EventCapture capture;
  EXPECT_EQ(runOver("", *capture.sink()), std::vector<std::string>{"quit"});
  // One command ended by CR LF, an empty line, a line of spaces, a line that is no command, and a
  // last command without a line feed. The end of input then adds the quit.
  EXPECT_EQ(runOver("{\"cmd\":\"a\"}\r\n\n  \nnope\n{\"cmd\":\"b\"}", *capture.sink()),
            (std::vector<std::string>{"a", "b", "quit"}));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{R"({"ev":"error","message":"not a command: nope","where":"cmd"})"});
}

TEST(InputRun, LongLinesAndFloods) {
  test::EventCapture capture;
  // A command of exactly the limit is served; one byte more is not.
  const std::string head = R"({"cmd":"big","pad":")";
  // The 2 makes room for the closing quote and brace, which brings the line to exactly the limit.
  // Below, subtracting 1 gives one byte more.
  const std::string atLimit = head + std::string(input::kMaxLineBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), input::kMaxLineBytes);
  const std::string overLimit = head + std::string(input::kMaxLineBytes - head.size() - 1, 'x') + "\"}";
  const std::string huge = head + std::string(10'000'000, 'x') + "\"}";
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += R"({"cmd":"c)" + std::to_string(i) + "\"}\n";
  // The line at the limit ends in CR LF, so this also checks that the carriage return does not
  // count towards the limit.
  const auto names = runOver(atLimit + "\r\n" + overLimit + "\n" + huge + "\n" + std::string(10'000'000, '[') +
                             "\n" + flood, *capture.sink());
  // The command at the limit, 10000 from the flood, and the final quit: c0 is at index 1 and c9999
  // at index 10000.
  ASSERT_EQ(names.size(), 10002u);
  EXPECT_EQ(names.front(), "big");
  EXPECT_EQ(names[1], "c0");
  EXPECT_EQ(names[10000], "c9999");
  EXPECT_EQ(names.back(), "quit");
  // The head has 20 characters, so 60 x's fill the message up to 80. The backslashes come from
  // JSON escaping and do not count towards the cut. Both overlong commands begin alike, so the
  // same message is expected twice.
  const std::string bigMessage = R"({"ev":"error","message":"not a command: {\"cmd\":\"big\",\"pad\":\")" +
                                 std::string(80 - head.size(), 'x') + R"(","where":"cmd"})";
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{bigMessage, bigMessage,
                                      R"({"ev":"error","message":"not a command: )" + std::string(80, '[') +
                                          R"(","where":"cmd"})"}));
}

// The thread reading `fd`, for a test to see it wait: its state in /proc.
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads like "123 (name) S ...", and the name may itself contain spaces or parentheses.
  // The last closing parenthesis is therefore the sure end of it, and the state letter stands two
  // characters further on.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(InputRun, WaitsOnANonBlockingDescriptorInsteadOfEnding) {
  test::EventCapture capture;
  int fds[2];
  // Reading an empty pipe in this mode fails at once with EAGAIN instead of blocking, and the loop
  // must not take that for the end of input.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    // Stored before the loop starts, so once the first command has been seen the test knows the id
    // is set.
    readerId = static_cast<pid_t>(::syscall(SYS_gettid));
    input::run(fds[0], [&](Command command) {
      // The handler runs on the reader thread while the test looks at the same vector, so both
      // sides take the lock.
      std::lock_guard lock(mutex);
      names.push_back(command.cmd());
      changed.notify_all();
    }, *capture.sink());
  });
  // The text is 11 bytes of JSON and a line feed.
  ASSERT_EQ(::write(fds[1], "{\"cmd\":\"a\"}\n", 12), 12);
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping as well, so a command that arrived before this wait
    // began is not missed.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !names.empty(); }));
  }
  // The pipe is empty now: the reader must be asleep waiting for more, not
  // gone with a `quit`. Either one is seen; nothing is timed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // A second entry can only be an early quit, as nothing more has been written yet; the final
      // comparison then fails.
      if (names.size() > 1) break;
    }
    // 'S' is the kernel's letter for an interruptible sleep. Passing the deadline merely ends the
    // polling, and the checks below still decide the result.
    if (threadState(readerId) == 'S' || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::yield();
  }
  // Sent after the reader was seen waiting, so it has to wake up and serve this command too.
  ASSERT_EQ(::write(fds[1], "{\"cmd\":\"b\"}\n", 12), 12);
  ::close(fds[1]);
  // Closing the write end lets the loop finish. After the join no other thread touches the names,
  // so they are compared without the lock.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "quit"}));
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace ostrel
