// Moves the wall clock of this test process, and only that: every reading of
// CLOCK_REALTIME (the C library's, the C++ library's system_clock) is shifted
// by an offset a test sets; the monotonic clocks are left alone. Include it
// in exactly one file of a test executable: it replaces clock_gettime there.
#pragma once

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>

namespace ostrel::test {

inline std::atomic<long long> gWallClockShiftSeconds{0};

// Shifts the wall clock for the lifetime of the object.
class WallClockShift {
 public:
  explicit WallClockShift(std::chrono::seconds shift) { gWallClockShiftSeconds = shift.count(); }
  ~WallClockShift() { gWallClockShiftSeconds = 0; }
  WallClockShift(const WallClockShift&) = delete;
  WallClockShift& operator=(const WallClockShift&) = delete;
};

}  // namespace ostrel::test

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, time);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
    time->tv_sec += static_cast<time_t>(ostrel::test::gWallClockShiftSeconds.load());
  return result;
}
