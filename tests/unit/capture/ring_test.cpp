// Ring: overwrite-oldest policy, zero fill, wrap-around, and a writer and a
// reader on two threads (meaningful under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "capture/ring.hpp"

namespace ostrel {
namespace {

constexpr std::int64_t kCap = Ring::kCapacity;

// 1, 2, 3, ... from `first`: every sample tells where it came from.
std::vector<float> ramp(std::int64_t n, float first = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<float> readAll(Ring& ring, std::int64_t k) {
  std::vector<float> out(static_cast<std::size_t>(k), -1.0f);
  ring.read(out.data(), k);
  return out;
}

TEST(Ring, StartsEmptyAndZeroCountsChangeNothing) {
  Ring ring;
  EXPECT_EQ(ring.count(), 0);
  const auto three = ramp(3);
  ring.write(three.data(), 3);
  ring.write(nullptr, 0);
  ring.read(nullptr, 0);
  EXPECT_EQ(ring.count(), 3);
  EXPECT_EQ(readAll(ring, 3), three);
}

TEST(Ring, OneMoreThanCapacityLosesTheFirstSample) {
  Ring ring;
  const auto samples = ramp(kCap + 1);
  ring.write(samples.data(), kCap + 1);
  EXPECT_EQ(ring.count(), kCap);
  EXPECT_EQ(readAll(ring, kCap), std::vector<float>(samples.begin() + 1, samples.end()));
  EXPECT_EQ(ring.count(), 0);
}

TEST(Ring, SampleBySampleOverflowMatchesOneLongWrite) {
  // The same 960001 samples written one at a time: the policy is per sample.
  Ring ring;
  const auto samples = ramp(kCap + 1);
  for (const float& s : samples) ring.write(&s, 1);
  EXPECT_EQ(ring.count(), kCap);
  EXPECT_EQ(readAll(ring, kCap), std::vector<float>(samples.begin() + 1, samples.end()));
}

TEST(Ring, WritesIntoAFullRingDropExactlyTheOldest) {
  Ring ring;
  const auto full = ramp(kCap);
  ring.write(full.data(), kCap);
  const auto ten = ramp(10, 5e6f);
  ring.write(ten.data(), 10);
  EXPECT_EQ(ring.count(), kCap);
  const auto out = readAll(ring, kCap);
  EXPECT_EQ(out.front(), 11.0f);
  EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 10),
            std::vector<float>(full.begin() + 10, full.end()));
  EXPECT_EQ(std::vector<float>(out.end() - 10, out.end()), ten);
}

TEST(Ring, ShortReadIsFollowedByZerosAndEmptiesTheRing) {
  Ring ring;
  const auto thirty = ramp(30);
  ring.write(thirty.data(), 30);
  const auto out = readAll(ring, 100);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 30), thirty);
  EXPECT_EQ(std::vector<float>(out.begin() + 30, out.end()), std::vector<float>(70, 0.0f));
  EXPECT_EQ(ring.count(), 0);
  EXPECT_EQ(readAll(ring, 5), std::vector<float>(5, 0.0f));
}

TEST(Ring, KeepsOrderAcrossTheWrap) {
  Ring ring;
  // Move both ends to 5 slots before the end of the store.
  const auto filler = ramp(kCap - 5);
  ring.write(filler.data(), kCap - 5);
  readAll(ring, kCap - 5);
  // A write and reads that straddle the end, in uneven pieces.
  const auto samples = ramp(17, 100.0f);
  ring.write(samples.data(), 3);
  ring.write(samples.data() + 3, 14);
  EXPECT_EQ(ring.count(), 17);
  auto first = readAll(ring, 4);
  auto rest = readAll(ring, 13);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, samples);
  EXPECT_EQ(ring.count(), 0);
}

TEST(Ring, OverflowAfterTheWrapKeepsTheNewest) {
  Ring ring;
  const auto filler = ramp(kCap - 5);
  ring.write(filler.data(), kCap - 5);
  readAll(ring, kCap - 7);  // two samples stay, near the end of the store
  const auto samples = ramp(kCap + 3, 10.0f);
  ring.write(samples.data(), kCap + 3);
  EXPECT_EQ(ring.count(), kCap);
  EXPECT_EQ(readAll(ring, kCap), std::vector<float>(samples.begin() + 3, samples.end()));
}

TEST(Ring, WriterAndReaderOnTwoThreadsSeeWholeWritesInOrder) {
  // The writer sends 1, 2, 3, ... in 480-sample blocks, as an audio callback
  // would; the reader takes what is there. It must see an increasing run with
  // no zero fill (it never asks for more than count()), ending at the last
  // sample; gaps are allowed only where the writer overran the store.
  Ring ring;
  constexpr std::int64_t kBlocks = 4000;
  constexpr std::int64_t kBlock = 480;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<float> block(kBlock);
    for (std::int64_t b = 0; b < kBlocks; ++b) {
      std::iota(block.begin(), block.end(), static_cast<float>(b * kBlock + 1));
      ring.write(block.data(), kBlock);
    }
    done = true;
  });
  float last = 0.0f;
  std::int64_t received = 0;
  bool ordered = true;
  std::vector<float> out(static_cast<std::size_t>(kCap));
  for (;;) {
    const bool finished = done.load();
    const std::int64_t n = ring.count();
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

}  // namespace
}  // namespace ostrel
