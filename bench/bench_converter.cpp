// How fast the converter turns 48 kHz stereo into the 16 kHz mono a speech
// engine wants: seconds of audio converted per second of CPU, buffer by
// buffer as a track does it (one output buffer allocated per conversion).
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

#include "audio/pcm.hpp"
#include "platform/converter.hpp"

using namespace ostrel;

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Converts `seconds` of a two-tone signal in buffers of `frames` frames and
// returns seconds of audio per CPU second.
double run(const AudioFormat& from, const AudioFormat& to, std::uint32_t frames, int seconds) {
  BufferRef in = PCMBuffer::make(from, frames);
  in->setFrameLength(frames);
  auto converter = platform::makeConverter(from, to);
  const double ratio = to.sampleRate / from.sampleRate;
  const auto total = std::uint64_t(from.sampleRate) * std::uint64_t(seconds);
  std::uint64_t produced = 0;
  double elapsed = 0;
  for (std::uint64_t at = 0; at < total; at += frames) {
    for (std::uint32_t c = 0; c < from.channelCount; ++c)
      for (std::uint32_t i = 0; i < frames; ++i)
        in->floatChannelData()[c][i] =
            float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(at + i) / from.sampleRate) +
                  0.2 * std::sin(2 * std::numbers::pi * 3100 * double(at + i) / from.sampleRate));
    const double start = cpuSeconds();
    BufferRef out = PCMBuffer::make(to, std::uint32_t(frames * ratio) + 16);
    if (converter->convert(*in, *out)) return 0;
    elapsed += cpuSeconds() - start;
    produced += out->frameLength();
  }
  if (produced == 0 || elapsed <= 0) return 0;
  return double(seconds) / elapsed;
}

}  // namespace

int main() {
  const AudioFormat stereo48k{48000, 2, SampleType::float32, false};
  const AudioFormat mono16k{16000, 1, SampleType::float32, false};
  const AudioFormat mono16kInt16{16000, 1, SampleType::int16, true};
  constexpr int kSeconds = 600;
  std::printf("converter: 48 kHz stereo float32 -> 16 kHz mono, %d s of audio per row\n", kSeconds);
  struct Row {
    const char* name;
    AudioFormat to;
    std::uint32_t frames;
  };
  const Row rows[] = {{"float32, 100 ms buffers", mono16k, 4800},
                      {"float32, 10 ms buffers", mono16k, 480},
                      {"int16,   100 ms buffers", mono16kInt16, 4800},
                      {"int16,   4096-frame buffers", mono16kInt16, 4096}};
  for (const Row& r : rows)
    std::printf("  %-28s %10.0f s of audio per CPU second\n", r.name,
                run(stereo48k, r.to, r.frames, kSeconds));
  return 0;
}
