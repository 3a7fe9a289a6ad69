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

namespace ostrel::input {

// Cuts a byte stream into lines at each line feed, dropping the line feed and
// one carriage return right before it. Keeps the unfinished tail between
// feeds; finish() hands out a last line that has no line feed.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view line)>;

  void feed(std::string_view bytes, const OnLine& onLine);
  void finish(const OnLine& onLine);

 private:
  std::string partial_;
};

// `line` without leading and trailing tab and space separators (Unicode
// category Zs). Line breaks of any kind stay. Expects well-formed UTF-8.
std::string_view trim(std::string_view line);

// The first `count` user-perceived characters (extended grapheme clusters)
// of `text`, or all of it when shorter.
std::string firstCharacters(std::string_view text, std::size_t count);

// Hands a command on; the reader does not wait for it to be carried out.
using Accept = std::function<void(Command)>;

// One raw line, as the splitter yields it: repaired, trimmed, skipped when
// blank, rejected with an `error` event, or accepted.
void handleLine(std::string_view raw, const Accept& accept);

// Reads `fd` to its end, one line at a time, then accepts `quit`. Read
// errors count as the end of input.
void run(int fd, const Accept& accept);

}  // namespace ostrel::input
