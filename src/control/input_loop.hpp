// The reader of standard input. It runs on a thread of its own, turns each
// line into a command and hands it on without waiting; lines that are not
// commands are answered with an `error` event from the reader thread. End of
// input is handed on as a `quit` command.
//
// The pure steps (splitting, repair, trimming, the message cut) are separate
// so they can be tested without a process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "control/command.hpp"
#include "event/event_sink.hpp"
#include "text/utf8.hpp"

namespace ostrel::input {

// The most of one line the reader holds: the input comes from outside, and
// a line that never ends must not take the process's memory with it.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Cuts a byte stream into lines at each line feed, dropping the line feed and
// one carriage return right before it. Keeps the unfinished tail between
// feeds; finish() hands out a last line that has no line feed.
//
// A line longer than `limit` bytes (line feed and carriage return not
// counted) is never held whole: its first `limit` bytes go to `onOverlong`
// once, as soon as the limit is passed, and the rest of it up to its line
// feed is read and dropped. So at most `limit` + 1 bytes are ever held.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  using OnOverlong = std::function<void(std::string_view head)>;

  explicit LineSplitter(std::size_t limit = kMaxLineBytes) : limit_(limit) {}

  void feed(std::string_view bytes, const OnLine& onLine, const OnOverlong& onOverlong = {});
  void finish(const OnLine& onLine);

  // Bytes of the unfinished line held now.
  std::size_t held() const { return partial_.size(); }

 private:
  // Hands the first `limit_` bytes of `partial_` + `piece` to `onOverlong`
  // and forgets the line.
  void overlong(std::string_view piece, const OnOverlong& onOverlong);

  std::size_t limit_;
  std::string partial_;
  bool discarding_ = false;  // inside an overlong line, up to its line feed
};

// `line` without leading and trailing tab and space separators (Unicode
// category Zs). Line breaks of any kind stay. Expects well-formed UTF-8.
std::string_view trim(std::string_view line);

// The first `count` user-perceived characters (extended grapheme clusters)
// of `text`, or all of it when shorter.
using utf8::firstCharacters;

// Hands a command on; the reader does not wait for it to be carried out.
using Accept = std::function<void(Command)>;

// One raw line, as the splitter yields it: repaired, trimmed, skipped when
// blank, rejected with an `error` event to `events`, or accepted.
void handleLine(std::string_view raw, const Accept& accept, EventSink& events);

// The start of a line too long to hold: rejected like any line that is not
// a command, with its first characters, even when it is blank so far.
void rejectOverlong(std::string_view head, EventSink& events);

// Reads `fd` to its end, one line at a time, then accepts `quit`; lines
// that are not commands are answered on `events`. A
// descriptor left non-blocking by the parent is waited on, not taken as
// ended; read errors other than an interruption count as the end of input.
void run(int fd, const Accept& accept, EventSink& events);

}  // namespace ostrel::input
