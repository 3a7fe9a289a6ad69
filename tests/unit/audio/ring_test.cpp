// Ring and LockedRing: overwrite-oldest policy and its count, zero fill,
// wrap-around, the fill and take steps' runs, and a writer and a reader on
// two threads (meaningful under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <utility>
#include <numeric>
#include <thread>
#include <vector>

#include "audio/ring.hpp"

namespace ostrel {
namespace {

// The process tap's ring: 20 s of 48 kHz mono.
constexpr std::int64_t kCap = 960000;
using Store = LockedRing<float>;

// 1, 2, 3, ... from `first`: every sample tells where it came from.
std::vector<float> ramp(std::int64_t n, float first = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The two-thread writer: 1, 2, 3, ... in 480-sample blocks, as an audio
// callback would write them; `done` once the last is in.
constexpr std::int64_t kBlocks = 4000;
constexpr std::int64_t kBlock = 480;
std::thread rampWriter(Store& ring, std::atomic<bool>& done) {
  return std::thread([&ring, &done] {
    std::vector<float> block(kBlock);
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      std::iota(block.begin(), block.end(), static_cast<float>(b * kBlock + 1));
      ring.write(block.data(), kBlock);
    }
    done = true;
  });
}

std::vector<float> readAll(Store& ring, std::int64_t k) {
  std::vector<float> out(static_cast<std::size_t>(k), -1.0f);
  ring.read(out.data(), k);
  return out;
}

TEST(LockedRing, StartsEmptyAndZeroCountsChangeNothing) {
  Store ring(kCap);
  EXPECT_EQ(std::int64_t(ring.size()), 0);
  const auto three = ramp(3);
  ring.write(three.data(), 3);
  ring.write(nullptr, 0);
  ring.read(nullptr, 0);
  EXPECT_EQ(std::int64_t(ring.size()), 3);
  EXPECT_EQ(readAll(ring, 3), three);
}

TEST(LockedRing, OneMoreThanCapacityLosesTheFirstSample) {
  Store ring(kCap);
  const auto samples = ramp(kCap + 1);
  ring.write(samples.data(), kCap + 1);
  EXPECT_EQ(std::int64_t(ring.size()), kCap);
  EXPECT_EQ(readAll(ring, kCap), std::vector<float>(samples.begin() + 1, samples.end()));
  EXPECT_EQ(std::int64_t(ring.size()), 0);
}

TEST(LockedRing, SampleBySampleOverflowMatchesOneLongWrite) {
  // The same 960001 samples written one at a time: the policy is per sample.
  Store ring(kCap);
  const auto samples = ramp(kCap + 1);
  for (const float& s : samples) ring.write(&s, 1);
  EXPECT_EQ(std::int64_t(ring.size()), kCap);
  EXPECT_EQ(readAll(ring, kCap), std::vector<float>(samples.begin() + 1, samples.end()));
}

TEST(LockedRing, WritesIntoAFullRingDropExactlyTheOldest) {
  Store ring(kCap);
  const auto full = ramp(kCap);
  ring.write(full.data(), kCap);
  const auto ten = ramp(10, 5e6f);
  ring.write(ten.data(), 10);
  EXPECT_EQ(std::int64_t(ring.size()), kCap);
  const auto out = readAll(ring, kCap);
  EXPECT_EQ(out.front(), 11.0f);
  EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 10),
            std::vector<float>(full.begin() + 10, full.end()));
  EXPECT_EQ(std::vector<float>(out.end() - 10, out.end()), ten);
}

TEST(LockedRing, ShortReadIsFollowedByZerosAndEmptiesTheRing) {
  Store ring(kCap);
  const auto thirty = ramp(30);
  ring.write(thirty.data(), 30);
  const auto out = readAll(ring, 100);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 30), thirty);
  EXPECT_EQ(std::vector<float>(out.begin() + 30, out.end()), std::vector<float>(70, 0.0f));
  EXPECT_EQ(std::int64_t(ring.size()), 0);
  EXPECT_EQ(readAll(ring, 5), std::vector<float>(5, 0.0f));
}

TEST(LockedRing, KeepsOrderAcrossTheWrap) {
  Store ring(kCap);
  // Move both ends to 5 slots before the end of the store.
  const auto filler = ramp(kCap - 5);
  ring.write(filler.data(), kCap - 5);
  readAll(ring, kCap - 5);
  // A write and reads that straddle the end, in uneven pieces.
  const auto samples = ramp(17, 100.0f);
  ring.write(samples.data(), 3);
  ring.write(samples.data() + 3, 14);
  EXPECT_EQ(std::int64_t(ring.size()), 17);
  auto first = readAll(ring, 4);
  auto rest = readAll(ring, 13);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, samples);
  EXPECT_EQ(std::int64_t(ring.size()), 0);
}

TEST(LockedRing, OverflowAfterTheWrapKeepsTheNewest) {
  Store ring(kCap);
  const auto filler = ramp(kCap - 5);
  ring.write(filler.data(), kCap - 5);
  readAll(ring, kCap - 7);  // two samples stay, near the end of the store
  const auto samples = ramp(kCap + 3, 10.0f);
  ring.write(samples.data(), kCap + 3);
  EXPECT_EQ(std::int64_t(ring.size()), kCap);
  EXPECT_EQ(readAll(ring, kCap), std::vector<float>(samples.begin() + 3, samples.end()));
}

TEST(LockedRing, WriterAndReaderOnTwoThreadsSeeWholeWritesInOrder) {
  // The writer sends 1, 2, 3, ... in 480-sample blocks, as an audio callback
  // would; the reader takes what is there. It must see an increasing run with
  // no zero fill (it never asks for more than count()), ending at the last
  // sample; gaps are allowed only where the writer overran the store.
  Store ring(kCap);
  std::atomic<bool> done{false};
  std::thread writer = rampWriter(ring, done);
  float last = 0.0f;
  std::int64_t received = 0;
  bool ordered = true;
  std::vector<float> out(static_cast<std::size_t>(kCap));
  for (;;) {
    const bool finished = done.load();
    const std::int64_t n = std::int64_t(ring.size());
    if (n == 0) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    ring.read(out.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      if (!(out[i] > last)) ordered = false;
      last = out[i];
    }
    received += n;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, static_cast<float>(kBlocks * kBlock));
  EXPECT_LE(received, kBlocks * kBlock);
  EXPECT_EQ(received % kBlock, 0);  // whole writes only
}

// Every operation, in any order, against a plain queue that keeps
// everything: the ring must hold the model's newest `capacity` items, and
// count as dropped exactly the ones that left the model's window unread.
TEST(Ring, FollowsAQueueThatKeepsTheNewestAndCountsTheRest) {
  enum Op { kWrite, kRead, kDrop, kClear };
  struct Step {
    Op op;
    std::size_t n;
  };
  struct Row {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"fills exactly, no loss", 8, {{kWrite, 8}, {kRead, 8}}},
      {"one over loses the first", 8, {{kWrite, 9}, {kRead, 8}}},
      {"a write longer than the store", 8, {{kWrite, 3}, {kWrite, 20}, {kRead, 3}}},
      {"overrun after the wrap", 8, {{kWrite, 6}, {kRead, 5}, {kWrite, 5}, {kWrite, 7}, {kRead, 2}}},
      {"pieces straddling the end", 7, {{kWrite, 5}, {kRead, 4}, {kWrite, 3}, {kWrite, 3}, {kRead, 6}}},
      {"drop counts, clear does not", 8, {{kWrite, 6}, {kDrop, 2}, {kClear, 0}, {kWrite, 4}, {kDrop, 9}}},
      {"capacity 0 drops everything", 0, {{kWrite, 5}, {kRead, 5}, {kDrop, 1}}},
      {"one slot", 1, {{kWrite, 3}, {kRead, 1}, {kWrite, 1}, {kWrite, 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ring<int> ring(r.capacity);
    std::deque<int> model;
    std::uint64_t written = 0, dropped = 0;
    int next = 1;
    for (const Step& step : r.steps) {
      switch (step.op) {
        case kWrite: {
          std::vector<int> items(step.n);
          std::iota(items.begin(), items.end(), next);
          next += int(step.n);
          ring.write(items.data(), items.size());
          model.insert(model.end(), items.begin(), items.end());
          written += step.n;
          break;
        }
        case kRead: {
          std::vector<int> out(step.n, -1);
          const std::size_t got = ring.read(out.data(), step.n);
          const std::size_t want = std::min(step.n, model.size());
          ASSERT_EQ(got, want);
          for (std::size_t i = 0; i < step.n; ++i) EXPECT_EQ(out[i], i < want ? model[i] : 0);
          break;
        }
        case kDrop: break;
        case kClear: break;
      }
      // The model keeps only what the ring can hold; the rest gave way.
      while (model.size() > r.capacity) {
        model.pop_front();
        ++dropped;
      }
      if (step.op == kRead) {
        model.erase(model.begin(), model.begin() + std::ptrdiff_t(std::min(step.n, model.size())));
      } else if (step.op == kDrop) {
        const std::size_t n = std::min(step.n, model.size());
        EXPECT_EQ(ring.drop(step.n), n);
        model.erase(model.begin(), model.begin() + std::ptrdiff_t(n));
        dropped += n;
      } else if (step.op == kClear) {
        ring.clear();
        model.clear();
      }
      EXPECT_EQ(ring.size(), model.size());
      EXPECT_EQ(ring.written(), written);
      EXPECT_EQ(ring.dropped(), dropped);
      if (!model.empty()) {
        EXPECT_EQ(ring.front(), model.front());
        // Item k of the ring is item oldest() + k of everything written.
        EXPECT_EQ(ring.oldest() + 1, std::uint64_t(model.front()));
      }
    }
    std::vector<int> rest(model.size());
    ring.read(rest.data(), rest.size());
    EXPECT_EQ(rest, std::vector<int>(model.begin(), model.end()));
  }
}

// The fill and take steps get the ring's storage in at most two runs, each
// told which items of the call it holds; a write longer than the store is
// asked only for its last capacity() items.
TEST(Ring, FillAndTakeStepsSeeTheRunsOfTheCall) {
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  Ring<int> ring(8);
  Runs runs;
  auto fill = [&](int base) {
    return [&runs, base](int* to, std::size_t first, std::size_t n) {
      runs.emplace_back(first, n);
      for (std::size_t i = 0; i < n; ++i) to[i] = base + int(first + i);
    };
  };
  ring.write(6, fill(0));  // slots 0..5
  EXPECT_EQ(runs, (Runs{{0, 6}}));
  std::vector<int> sink(8);
  ring.read(sink.data(), 5);  // the oldest is now in slot 5
  runs.clear();
  ring.write(5, fill(100));  // slots 6, 7, then 0, 1, 2
  EXPECT_EQ(runs, (Runs{{0, 2}, {2, 3}}));
  runs.clear();
  ring.write(11, fill(200));  // only 203..210 go in, all that was held gives way
  EXPECT_EQ(ring.dropped(), 3u + 6u);
  EXPECT_EQ(runs, (Runs{{3, 5}, {8, 3}}));  // from slot 3 to the end, then from 0

  Runs taken;
  std::vector<int> out(8, -1);
  EXPECT_EQ(ring.read(20, [&](const int* from, std::size_t first, std::size_t n) {
              taken.emplace_back(first, n);
              std::copy_n(from, n, out.begin() + std::ptrdiff_t(first));
            }),
            8u);
  EXPECT_EQ(taken, (Runs{{0, 5}, {5, 3}}));  // the same two runs of storage
  EXPECT_EQ(out, (std::vector<int>{203, 204, 205, 206, 207, 208, 209, 210}));
  EXPECT_TRUE(ring.empty());
}

TEST(LockedRing, OverrunsOnTwoThreadsAreCountedExactly) {
  // A store far smaller than the writer's pace, so it overruns again and
  // again: the reader sees an increasing run whose gaps add up to exactly
  // what the ring says gave way, and it gets or is told of every sample.
  Store ring(4096);
  std::atomic<bool> done{false};
  std::thread writer = rampWriter(ring, done);
  std::vector<float> out(1000);
  float last = 0.0f;
  std::uint64_t received = 0, skipped = 0;
  bool ordered = true;
  for (;;) {
    const bool finished = done.load();
    const std::size_t n = ring.read(out.data(), out.size());
    if (n == 0) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!(out[i] > last)) ordered = false;
      skipped += static_cast<std::uint64_t>(out[i] - last - 1);
      last = out[i];
    }
    received += n;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, static_cast<float>(kBlocks * kBlock));
  EXPECT_EQ(received + ring.dropped(), std::uint64_t(kBlocks * kBlock));
  EXPECT_EQ(skipped, ring.dropped());
}

}  // namespace
}  // namespace ostrel
