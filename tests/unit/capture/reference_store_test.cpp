// ReferenceStore: what a take gives (mixdown, order, times), drop-oldest
// with its count across the wrap, the timeline rules, and a writer and a
// reader on two threads (meaningful under ThreadSanitizer).
#include "capture/reference_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

constexpr std::int64_t kEpoch = 3'000'000'000;
constexpr double kRate = 48000;
constexpr std::size_t kCap = ReferenceStore::kSamples;

// n samples counting up from `first`: every sample tells where it came from.
std::vector<float> ramp(std::size_t n, float first) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::int64_t ns(std::int64_t frames, double rate = kRate) {
  return std::llround(double(frames) * 1e9 / rate);
}

// Writes sample k of a 48 kHz timeline (value k + 1) stamped with its time.
void writeRamp(ReferenceStore& store, std::int64_t first, std::size_t n) {
  const auto samples = ramp(n, float(first + 1));
  store.write(samples.data(), n, 1, kRate, kEpoch + ns(first));
}

TEST(ReferenceStore, TakesWhatWasWrittenMixedToMonoWithItsEndTime) {
  ReferenceStore store;
  std::vector<float> taken;
  EXPECT_FALSE(store.take(taken));
  // Two channels in: their mean comes out.
  const std::vector<float> stereo = {1, 3, 2, 6, -1, 1};
  store.write(stereo.data(), 3, 2, kRate, kEpoch);
  store.write(nullptr, 5, 2, kRate, kEpoch);  // nothing given, nothing stored
  store.write(stereo.data(), 0, 2, kRate, kEpoch);
  const auto t = store.take(taken);
  ASSERT_TRUE(t);
  EXPECT_EQ(taken, (std::vector<float>{2, 4, 0}));
  EXPECT_EQ(t->rate, kRate);
  EXPECT_EQ(t->end, kEpoch + ns(3));
  EXPECT_FALSE(store.take(taken));
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(store.dropped(), 0u);
}

// Whatever the pieces and wherever the ring's end falls, a reader that falls
// behind gets the newest kSamples in order, and exactly the samples it
// missed are counted.
TEST(ReferenceStore, AReaderBehindGetsTheNewestAndTheRestIsCounted) {
  struct Row {
    const char* name;
    std::size_t before;  // written and taken first, to move the ring's ends
    std::size_t piece;   // then written in pieces of this size
    std::size_t total;   // this many
  };
  const Row rows[] = {
      {"one write longer than the store", 0, kCap + 7, kCap + 7},
      {"audio-callback pieces, one more than fits", 0, 480, kCap + 480},
      {"pieces that straddle the ring's end", kCap - 100, 333, kCap + 999},
      {"fits exactly after the wrap", kCap / 2, 1000, kCap},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReferenceStore store;
    std::vector<float> taken;
    if (r.before) {
      writeRamp(store, 0, r.before);
      ASSERT_TRUE(store.take(taken));
    }
    for (std::size_t at = 0; at < r.total; at += r.piece) {
      writeRamp(store, std::int64_t(r.before + at), std::min(r.piece, r.total - at));
    }
    const auto t = store.take(taken);
    ASSERT_TRUE(t);
    const std::size_t expect = std::min(r.total, kCap);
    ASSERT_EQ(taken.size(), expect);
    EXPECT_EQ(taken, ramp(expect, float(r.before + r.total - expect + 1)));
    EXPECT_EQ(store.dropped(), r.total - expect);
    EXPECT_EQ(t->end, kEpoch + ns(std::int64_t(r.before + r.total)));
  }
}

// Far more small writes than entries: the oldest writes give way whole.
TEST(ReferenceStore, TooManyWritesDropTheOldestWhole) {
  ReferenceStore store;
  const std::size_t extra = 5;
  for (std::size_t w = 0; w < ReferenceStore::kWrites + extra; ++w) writeRamp(store, std::int64_t(w * 2), 2);
  std::vector<float> taken;
  ASSERT_TRUE(store.take(taken));
  EXPECT_EQ(taken, ramp(2 * ReferenceStore::kWrites, float(2 * extra + 1)));
  EXPECT_EQ(store.dropped(), 2 * extra);
}

// How writes join on the reader's timeline.
TEST(ReferenceStore, TheReaderLaysWritesOnOneTimeline) {
  struct Piece {
    double rate;
    std::int64_t stampNs;  // 0: unstamped
    std::size_t frames;
    float value;
  };
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::pair<std::size_t, float>> expect;  // runs of (count, value)
    double rate;
    std::int64_t end;
  };
  const std::int64_t ms = 1'000'000;
  const Row rows[] = {
      {"back to back", {{kRate, kEpoch, 480, 1}, {kRate, kEpoch + 10 * ms, 480, 2}},
       {{480, 1}, {480, 2}}, kRate, kEpoch + 20 * ms},
      // Stamps up to a server's cycle late: the samples stay back to back.
      {"a late stamp continues", {{kRate, kEpoch, 480, 1}, {kRate, kEpoch + 19 * ms, 480, 2}},
       {{480, 1}, {480, 2}}, kRate, kEpoch + 20 * ms},
      {"a cycle's writes stamped alike continue", {{kRate, kEpoch, 480, 1}, {kRate, kEpoch, 480, 2}},
       {{480, 1}, {480, 2}}, kRate, kEpoch + 10 * ms},
      {"a gap is silence", {{kRate, kEpoch, 480, 1}, {kRate, kEpoch + 110 * ms, 480, 2}},
       {{480, 1}, {4800, 0}, {480, 2}}, kRate, kEpoch + 120 * ms},
      {"unstamped continues", {{kRate, kEpoch, 480, 1}, {kRate, 0, 480, 2}},
       {{480, 1}, {480, 2}}, kRate, kEpoch + 20 * ms},
      {"time going back starts over", {{kRate, kEpoch, 480, 1}, {kRate, kEpoch - 500 * ms, 480, 2}},
       {{480, 2}}, kRate, kEpoch - 490 * ms},
      {"a new rate starts over", {{kRate, kEpoch, 480, 1}, {16000, kEpoch + 10 * ms, 160, 2}},
       {{160, 2}}, 16000, kEpoch + 20 * ms},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReferenceStore store;
    for (const Piece& p : r.pieces) {
      const std::vector<float> samples(p.frames, p.value);
      store.write(samples.data(), p.frames, 1, p.rate, p.stampNs);
    }
    std::vector<float> expect;
    for (const auto& [count, value] : r.expect) expect.insert(expect.end(), count, value);
    std::vector<float> taken;
    const auto t = store.take(taken);
    ASSERT_TRUE(t);
    EXPECT_EQ(taken, expect);
    EXPECT_EQ(t->rate, r.rate);
    EXPECT_EQ(t->end, r.end);
  }
}

// The timeline runs on across takes: a gap that falls between two takes is
// the reader's to see from the end time, not filled again.
TEST(ReferenceStore, EndTimesRunOnAcrossTakes) {
  ReferenceStore store;
  std::vector<float> taken;
  writeRamp(store, 0, 480);
  ASSERT_EQ(store.take(taken)->end, kEpoch + ns(480));
  const std::vector<float> more(480, 5.0f);
  store.write(more.data(), 480, 1, kRate, 0);
  const auto t = store.take(taken);
  ASSERT_TRUE(t);
  EXPECT_EQ(taken, more);
  EXPECT_EQ(t->end, kEpoch + ns(960));
}

TEST(ReferenceStore, WriterAndReaderOnTwoThreadsLoseNothingUncounted) {
  // The writer sends 1, 2, 3, ... in 96-sample pieces, as the tap's callback
  // would; the reader takes what is there. What it gets increases by one
  // except where samples gave way, and it gets or is told of every sample.
  ReferenceStore store;
  constexpr std::size_t kPieces = 20000, kPiece = 96;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::size_t p = 0; p < kPieces; ++p) writeRamp(store, std::int64_t(p * kPiece), kPiece);
    done = true;
  });
  std::vector<float> taken;
  float last = 0;
  std::uint64_t received = 0, skipped = 0;
  bool ordered = true;
  for (;;) {
    const bool finished = done.load();
    if (!store.take(taken)) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    for (float v : taken) {
      if (!(v > last)) ordered = false;
      skipped += static_cast<std::uint64_t>(v - last - 1);
      last = v;
    }
    received += taken.size();
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, float(kPieces * kPiece));
  EXPECT_EQ(received + store.dropped(), kPieces * kPiece);
  EXPECT_EQ(skipped, store.dropped());
}

}  // namespace
}  // namespace ostrel
