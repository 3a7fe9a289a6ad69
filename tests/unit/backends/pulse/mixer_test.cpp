// Summing a tap's monitor streams into one channel.
#include <gtest/gtest.h>

#include <vector>

#include "backends/pulse/mixer.hpp"

namespace ostrel::platform::pulse {
namespace {

struct Out {
  std::vector<float> samples;
  std::vector<std::uint32_t> calls;  // frames per call
};

Mixer makeMixer(Out& out, std::uint32_t capacity = 100, std::uint32_t lag = 10) {
  return Mixer(capacity, lag, [&out](const float* f, std::uint32_t n) {
    out.samples.insert(out.samples.end(), f, f + n);
    out.calls.push_back(n);
  });
}

TEST(PulseMixer, OneStreamGoesOutAtOnceAveragedToMono) {
  Out out;
  Mixer m = makeMixer(out);
  const int a = m.add();
  const float stereo[] = {0.5f, -0.5f, 0.2f, 0.4f, 1.0f, 1.0f};
  m.write(a, stereo, 3, 2);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{0.0f, 0.3f, 1.0f}));
}

TEST(PulseMixer, TwoStreamsAreSummedFrameByFrameWhateverTheirTiming) {
  Out out;
  Mixer m = makeMixer(out);
  const int a = m.add();
  const int b = m.add();
  const float ones[] = {1, 1, 1, 1};
  const float tens[] = {10, 10, 10};
  m.write(a, ones, 4, 1);
  m.drain();
  EXPECT_TRUE(out.samples.empty()) << "must wait for the other stream";
  m.write(b, tens, 3, 1);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{11, 11, 11}));
  m.write(b, tens, 2, 1);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{11, 11, 11, 11}));
  EXPECT_EQ(out.samples.size(), 4u) << "b's extra frame waits for a";
}

// At the end of the tap's stream nothing stays behind: frames waiting for a
// late stream go out, the late one counting as silent for the rest.
TEST(PulseMixer, FlushHandsOutWhatWaitsForALateStream) {
  Out out;
  Mixer m = makeMixer(out);
  const int a = m.add();
  const int b = m.add();
  const float ones[] = {1, 1, 1, 1};
  const float tens[] = {10, 10};
  m.write(a, ones, 4, 1);
  m.write(b, tens, 2, 1);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{11, 11}));
  m.flush();
  EXPECT_EQ(out.samples, (std::vector<float>{11, 11, 1, 1}));
  m.flush();
  EXPECT_EQ(out.samples.size(), 4u) << "nothing is handed out twice";
}

TEST(PulseMixer, APausedStreamHoldsTheOthersBackOnlyUpToTheLag) {
  Out out;
  Mixer m = makeMixer(out, 100, 10);
  const int a = m.add();
  m.add();  // never delivers
  std::vector<float> chunk(4, 1.0f);
  m.write(a, chunk.data(), 4, 1);
  m.drain();
  m.write(a, chunk.data(), 4, 1);
  m.drain();
  EXPECT_TRUE(out.samples.empty());
  m.write(a, chunk.data(), 4, 1);  // 12 frames waiting: past the lag
  m.drain();
  EXPECT_EQ(out.samples, std::vector<float>(12, 1.0f));
  // From now on the silent one does not delay the other at all...
  m.write(a, chunk.data(), 4, 1);
  m.drain();
  EXPECT_EQ(out.samples.size(), 16u);
}

TEST(PulseMixer, AStreamThatResumesIsMixedInAgain) {
  Out out;
  Mixer m = makeMixer(out, 100, 10);
  const int a = m.add();
  const int b = m.add();
  std::vector<float> big(12, 1.0f);
  m.write(a, big.data(), 12, 1);
  m.drain();  // b counts as paused now
  ASSERT_EQ(out.samples.size(), 12u);
  const float two[] = {2, 2};
  m.write(b, two, 2, 1);
  m.drain();
  EXPECT_EQ(out.samples.size(), 12u) << "b is back: a's next frames are awaited";
  const float one[] = {1, 1};
  m.write(a, one, 2, 1);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3}));
}

TEST(PulseMixer, RemovedStreamsNoLongerCountAndSlotsAreReused) {
  Out out;
  Mixer m = makeMixer(out);
  const int a = m.add();
  const int b = m.add();
  const float one[] = {1};
  m.write(b, one, 1, 1);
  m.remove(a);
  m.drain();
  EXPECT_EQ(out.samples, std::vector<float>{1});
  EXPECT_EQ(m.inputs(), 1u);
  EXPECT_EQ(m.add(), a);
  m.write(a, one, 1, 1);  // nothing left over from the old stream
  m.write(b, one, 1, 1);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{1, 2}));
  m.write(-1, one, 1, 1);
  m.write(7, one, 1, 1);
  m.drain();
  EXPECT_EQ(out.samples.size(), 2u);
}

TEST(PulseMixer, AFullFifoDropsItsOldestFramesAndGapsAreSilence) {
  Out out;
  Mixer m = makeMixer(out, 4, 4);
  const int a = m.add();
  m.add();  // holds a back: a's FIFO fills up
  const float seq[] = {1, 2, 3, 4, 5, 6};
  m.write(a, seq, 6, 1);
  m.drain();
  EXPECT_EQ(out.samples, (std::vector<float>{3, 4, 5, 6}));
  Out out2;
  Mixer g = makeMixer(out2, 4, 4);
  const int s = g.add();
  g.write(s, nullptr, 1000, 2);
  g.drain();
  EXPECT_EQ(out2.samples, std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace ostrel::platform::pulse
