// Throughput of the event writer and the command parser.
//
// Events per second through Wire::emit for one and four threads (each event
// built, serialised and written), first with a sink that discards the bytes
// (no system calls), then with file descriptor 1 pointed at /dev/null
// (adding the two write calls).
// Command lines per second through Command::parse. Figures, not verdicts.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "control/command.hpp"
#include "control/wire.hpp"

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

// A typical mid-sized event: a transcript line.
Event sampleEvent(int i) {
  return {{"ev", "line"}, {"src", "mic"}, {"final", i % 2 == 0}, {"t", 12.345 + i},
          {"text", "so the budget for next quarter / is approved \xE2\x86\x92 yes"}};
}

double emitRate(int threads, int perThread) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([perThread] {
      for (int i = 0; i < perThread; ++i) Wire::emit(sampleEvent(i));
    });
  for (auto& w : workers) w.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  return threads * perThread / took.count();
}

double parseRate(const std::vector<std::string>& lines, int rounds, std::size_t& accepted) {
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& line : lines)
      if (Command::parse(line)) ++accepted;
  const std::chrono::duration<double> took = Clock::now() - start;
  return static_cast<double>(lines.size()) * rounds / took.count();
}

}  // namespace

int main() {
  constexpr int kEvents = 200000;
  // Keep our own report on the real stdout while fd 1 is redirected.
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");

  Wire::setSink([](std::string_view) {});
  for (int threads : {1, 4})
    std::fprintf(report, "emit, no-op sink,         %d thread(s): %10.0f events/s\n", threads,
                 emitRate(threads, kEvents / threads));
  Wire::setSink(nullptr);

  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  for (int threads : {1, 4})
    std::fprintf(report, "emit, fd 1 -> /dev/null,  %d thread(s): %10.0f events/s\n", threads,
                 emitRate(threads, kEvents / threads));

  const std::vector<std::string> lines = {
      R"({"cmd":"list"})",
      R"({"cmd":"watch","on":false})",
      R"({"cmd":"start","mode":"meeting","locale":"en_US","pid":4321,"bundle":"com.example.meeting"})",
      R"({"cmd":"stop"})",
      R"(not a command at all)",
  };
  std::size_t accepted = 0;
  const double rate = parseRate(lines, 100000, accepted);
  std::fprintf(report, "parse, command lines:                   %10.0f lines/s (%zu accepted)\n", rate, accepted);
  std::fclose(report);
  return 0;
}
