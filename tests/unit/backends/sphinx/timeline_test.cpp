// The timeline: decoder sample positions mapped back to the stamps of the
// inputs they came from.
#include <gtest/gtest.h>

#include "backends/sphinx/timeline.hpp"

namespace ostrel::platform::sphinx {
namespace {

TEST(Timeline, MapsDecoderSamplesToTheStampsOfTheirInputs) {
  Timeline t(16000);
  EXPECT_FALSE(t.at(0).isValid());
  t.append(0, MediaTime::make(48000, 16000));      // stream starts at 3 s
  t.append(1600, MediaTime::make(49600, 16000));   // contiguous
  t.append(3200, MediaTime::make(160000, 16000));  // stamps jump to 10 s
  t.append(4800, MediaTime::make(480000, 48000));  // another timescale
  EXPECT_DOUBLE_EQ(t.at(800).seconds(), 3.05);
  EXPECT_DOUBLE_EQ(t.at(3200 + 160).seconds(), 10.01);
  EXPECT_EQ(t.at(4800 + 16).value, 480000 + 48);
  EXPECT_EQ(t.at(4800 + 16).timescale, 48000);
  auto r = t.range(1600, 1600 + 320);
  EXPECT_DOUBLE_EQ(r.start.seconds(), 3.1);
  EXPECT_DOUBLE_EQ(r.duration.seconds(), 0.02);

  t.forgetBefore(4000);  // keeps the input that holds sample 4000
  EXPECT_DOUBLE_EQ(t.at(4000).seconds(), 10.05);
  t.append(6400, MediaTime{});  // an input without a usable stamp
  EXPECT_FALSE(t.at(6500).isValid());
  EXPECT_FALSE(t.range(4000, 6500).start.isValid());
}

}  // namespace
}  // namespace ostrel::platform::sphinx
