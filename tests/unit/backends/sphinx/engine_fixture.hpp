// Driving an analyzer as a track does, for the speech engine's tests.
#pragma once

#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "platform/speech.hpp"

namespace ostrel::test {

using namespace ostrel::platform;

// Serves as both sample rate and stamp timescale, so a sample index is also a time: 48000 is 3 s.
inline constexpr int kRate = 16000;
inline const char* const kBudget = "we need to review the budget before the end of the quarter";
inline const char* const kSchedule = "please send me the schedule for the next meeting";

inline std::vector<float> silence(double seconds) {
  return std::vector<float>(std::size_t(seconds * kRate), 0.0f);
}

inline std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `audio` in 100 ms buffers of `format`, stamped from `firstStamp`
// samples on, then ends the input and finalises.
inline void feed(SpeechAnalyzer& analyzer, const std::vector<float>& audio,
                 std::int64_t firstStamp = 0, bool stereoInt16 = false) {
  // The assertion below returns from this function only, so after a failed start the caller still
  // runs on.
  auto input = std::make_shared<InputSequence>();
  ASSERT_EQ(analyzer.start(input), std::nullopt);
  const auto format = stereoInt16 ? *AudioFormat::make(SampleType::int16, kRate, 2, true)
                                  : *AudioFormat::make(SampleType::float32, kRate, 1, false);
  // The last buffer may be short: 4000 samples go out as 1600, 1600 and 800.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const auto n = std::uint32_t(std::min<std::size_t>(1600, audio.size() - at));
    auto buffer = PCMBuffer::make(format, n);
    buffer->setFrameLength(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Interleaved stereo keeps both channels in plane 0, so sample i fills slots 2i and 2i + 1.
      // Scaling by 32767 keeps 1.0 within int16; input must stay within -1 to 1.
      if (stereoInt16) {
        const auto s = std::int16_t(audio[at + i] * 32767);
        buffer->int16ChannelData()[0][2 * i] = s;
        buffer->int16ChannelData()[0][2 * i + 1] = s;
      } else {
        buffer->floatChannelData()[0][i] = audio[at + i];
      }
    }
    // With firstStamp 48000 the second buffer is stamped 49600, or 3.1 s.
    input->yield(AnalyzerInput{buffer, MediaTime::make(firstStamp + std::int64_t(at), kRate)});
  }
  // The input is ended first, since finalising works through to its end.
  input->finish();
  EXPECT_EQ(analyzer.finalizeAndFinishThroughEndOfInput(), std::nullopt);
}

// Everything the sequence holds; it must have ended.
inline std::vector<TranscriptionResult> drain(SpeechTranscriber& t) {
  // Call this after finalising: finding nothing ready before the end marker counts as a test
  // failure, and the results read so far are returned.
  std::vector<TranscriptionResult> out;
  for (;;) {
    auto next = t.results()->tryNext();
    if (!next) {
      ADD_FAILURE() << "the result sequence has not ended";
      return out;
    }
    if (auto* r = std::get_if<TranscriptionResult>(&*next)) {
      out.push_back(*r);
    } else {
      // Whatever is not a result must be the end marker; anything else fails the test and also
      // stops the loop.
      EXPECT_TRUE(std::holds_alternative<EndOfSequence>(*next));
      return out;
    }
  }
}

inline std::vector<TranscriptionResult> finals(const std::vector<TranscriptionResult>& all) {
  std::vector<TranscriptionResult> out;
  for (const auto& r : all) {
    if (r.isFinal) out.push_back(r);
  }
  return out;
}


}  // namespace ostrel::test
