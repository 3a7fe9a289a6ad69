// Timeline: pieces back to back whatever their stamps' jitter, the earliest
// stamp's word taken at once at the start and at kSlew after, and jumps
// beyond kJumpNs at once, as are stamps that stay kStepNs late.
#include "capture/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace ostrel {
namespace {

constexpr double kRate = 48000;
constexpr std::int64_t kEpoch = 7'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kPiece = 480;  // 10 ms

// Where each piece begins, for pieces of 10 ms with these stamps.
std::vector<std::int64_t> place(Timeline& t, const std::vector<std::int64_t>& stamps) {
  std::vector<std::int64_t> starts;
  for (std::int64_t s : stamps) starts.push_back(t.place(s, kPiece));
  return starts;
}

TEST(Timeline, PiecesFollowEachOtherAndTheirStampsSayWhereTheyStart) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> stamps;
    std::vector<std::int64_t> starts;
  };
  const std::int64_t e = kEpoch;
  const Row rows[] = {
      {"stamps back to back", {e, e + 10 * kMs, e + 20 * kMs}, {e, e + 10 * kMs, e + 20 * kMs}},
      // A cycle's pieces all stamped with the time of its last: the
      // second says the timeline starts 10 ms earlier, and it does from
      // there on.
      {"a cycle's pieces stamped alike", {e, e, e + 20 * kMs, e + 20 * kMs},
       {e, e, e + 10 * kMs, e + 20 * kMs}},
      {"late stamps wait", {e, e + 19 * kMs, e + 25 * kMs, e + 30 * kMs}, {e, e + 10 * kMs, e + 20 * kMs, e + 30 * kMs}},
      {"unstamped pieces continue", {e, 0, 0}, {e, e + 10 * kMs, e + 20 * kMs}},
      {"a jump on is taken at once", {e, e + 10 * kMs, e + 300 * kMs}, {e, e + 10 * kMs, e + 300 * kMs}},
      {"a jump back is taken at once", {e, e + 10 * kMs, e - 300 * kMs}, {e, e + 10 * kMs, e - 300 * kMs}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Timeline t(kRate);
    EXPECT_EQ(place(t, r.stamps), r.starts);
  }
}

// The stamps of a server that hands out a cycle's pieces at once (1024
// frames), each stamped as if it had just been captured: up to a cycle
// late, never early. Once a piece was on time (the 32nd ends with a cycle),
// the pieces land exactly back to back from where it says.
TEST(Timeline, JitterOfACycleLeavesThePiecesBackToBack) {
  const auto ns = [](std::int64_t frames) { return std::llround(double(frames) * 1e9 / kRate); };
  constexpr std::int64_t kCycle = 1024, kOnTime = 31;
  Timeline t(kRate);
  for (std::int64_t k = 0; k < 500; ++k) {
    const std::int64_t handed = ((k + 1) * kPiece + kCycle - 1) / kCycle * kCycle;  // frames
    const std::int64_t start = t.place(kEpoch + ns(handed - kPiece), kPiece);
    if (k >= kOnTime) {
      EXPECT_EQ(start, kEpoch + ns(k * kPiece)) << "piece " << k;
    } else {
      EXPECT_GE(start, kEpoch + ns(k * kPiece)) << "piece " << k;
    }
  }
}

// Stamps that move by less than a jump move the timeline by kSlew of the
// stream's time at most: a stretch the server captured nothing for is taken
// in over 40 s, and a server's word wandering 40 ms early over 3 s and back
// over 7 s moves it by 9 ms.
TEST(Timeline, StampsThatMoveUnderAJumpMoveItAtTheSlewAtMost) {
  struct Row {
    const char* name;
    std::int64_t (*offset)(std::int64_t ms);  // the stamps' offset at a stream time
    std::int64_t most;                        // the furthest the timeline may move
    std::int64_t last;                        // where it is after 60 s
  };
  const Row rows[] = {
      {"a stretch not captured", [](std::int64_t ms) { return ms >= 1000 ? 40 * kMs : 0; }, 40 * kMs, 40 * kMs},
      {"a wandering word",
       [](std::int64_t ms) {
         if (ms < 1000 || ms >= 11000) return std::int64_t{0};
         return ms < 4000 ? -(ms - 1000) * 40 * kMs / 3000 : -(11000 - ms) * 40 * kMs / 7000;
       },
       9 * kMs, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Timeline t(kRate);
    std::int64_t previous = 0, furthest = 0;
    for (std::int64_t k = 0; k < 6000; ++k) {
      const std::int64_t start = t.place(kEpoch + k * 10 * kMs + r.offset(k * 10), kPiece);
      const std::int64_t moved = start - (kEpoch + k * 10 * kMs);
      if (k > 0) {
        ASSERT_LE(std::abs(moved - previous), std::llround(10 * kMs * Timeline::kSlew)) << "piece " << k;
      }
      previous = moved;
      furthest = std::max(furthest, std::abs(moved));
    }
    EXPECT_LE(furthest, r.most);
    EXPECT_EQ(previous, r.last);
  }
}

// Stamps that all stay kStepNs or more late over kStepAfterNs move the
// timeline there at once, from the piece that shows it; late by less, or
// with a piece on time among them (a cycle's jitter), they do not.
TEST(Timeline, StampsThatStayWellLateMoveItAtOnce) {
  struct Row {
    const char* name;
    std::int64_t (*offset)(std::int64_t k);  // the stamps' offset of piece k
    std::int64_t stepAt;                     // the first piece placed there; -1: none
  };
  const Row rows[] = {
      // As the microphone's stamps did over PulseAudio.
      {"75 ms late from 0.9 s on", [](std::int64_t k) { return k >= 90 ? 75 * kMs : 0; }, 99},
      {"60 ms late from the start on", [](std::int64_t k) { return k >= 1 ? 60 * kMs : 0; }, 10},
      {"45 ms late", [](std::int64_t k) { return k >= 90 ? 45 * kMs : 0; }, -1},
      {"75 ms late but every 8th on time", [](std::int64_t k) { return k >= 90 && k % 8 != 0 ? 75 * kMs : 0; }, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Timeline t(kRate);
    for (std::int64_t k = 0; k < 150; ++k) {
      const std::int64_t moved = t.place(kEpoch + k * 10 * kMs + r.offset(k), kPiece) - (kEpoch + k * 10 * kMs);
      if (r.stepAt >= 0 && k >= r.stepAt) {
        ASSERT_EQ(moved, r.offset(k)) << "piece " << k;
      } else {
        ASSERT_LE(std::abs(moved), 1 * kMs) << "piece " << k;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
