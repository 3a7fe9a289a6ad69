// Capture figures: ring throughput in 48 kHz-sized blocks, peak and mixdown
// cost per sample, and a count of heap allocations on the audio path (ring,
// IO procedure, peak), which should be zero. Prints figures; never fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <vector>

#include "capture/mic.hpp"
#include "capture/peak.hpp"
#include "capture/process_tap.hpp"
#include "audio/ring.hpp"
#include "sim/sim_platform.hpp"
#include "session/health.hpp"

// Every allocation in this program goes through here, counted per thread so
// the worker pool's own start-up does not show up in the audio path's count.
static thread_local std::uint64_t tAllocations = 0;
// The counter only goes up and frees leave it alone, so the difference between two readings is the
// number of allocations made between them, not the number of blocks still held.
static std::uint64_t allocations() { return tAllocations; }

void* operator new(std::size_t size) {
  ++tAllocations;
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The array form forwards to the single-object form, which does the counting; an increment here
// too would count each array twice.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return operator new(size, t);
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++tAllocations;
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Memory from malloc and from aligned_alloc is both released with free, so every form of delete
// can do the same. The forms of new and delete must be replaced together for this to hold.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Totals over all the rounds of one measurement; callers divide by rounds or samples themselves.
struct Run {
  double seconds;
  std::uint64_t allocations;  // on this thread
};

// Times `rounds` calls of `once` and counts what they allocated.
template <class Once>
Run measure(int rounds, Once once) {
  // The counter is read outside the timed span, and the braces in the return evaluate left to
  // right, so the clock stops before the counter is read again.
  const auto before = allocations();
  const auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) once(r);
  return {seconds(t0), allocations() - before};
}

// Results are stored here because a volatile write must happen, which keeps the optimizer from
// dropping the work that produced them.
volatile float gSink;

// Fills a float buffer with repeatable noise: the seed is fixed, so each run measures the same
// samples.
BufferRef noise(const AudioFormat& format, std::uint32_t frames) {
  auto b = PCMBuffer::make(format, frames);
  b->setFrameLength(frames);
  const std::uint32_t planes = format.interleaved ? 1 : format.channelCount;
  // Interleaved samples share one plane: 4800 stereo frames are one plane of 9600 values, while
  // non-interleaved they would be two planes of 4800.
  const std::size_t perPlane = format.interleaved ? std::size_t{frames} * format.channelCount : frames;
  std::uint32_t x = 12345;
  for (std::uint32_t p = 0; p < planes; ++p)
    for (std::size_t i = 0; i < perPlane; ++i) {
      // Unsigned arithmetic wraps at 32 bits by definition, and x carries over from plane to
      // plane, so the channels differ.
      x = x * 1664525u + 1013904223u;
      // The top 24 bits fit a float exactly; divided by 2^24 they lie in [0, 1), then are
      // stretched to [-1, 1).
      b->floatChannelData()[p][i] = static_cast<float>(x >> 8) / 16777216.0f * 2.0f - 1.0f;
    }
  return b;
}

// One thread writes a block and reads it straight back, so the ring never holds more than 480
// samples and the figure includes no contention between threads.
void ring() {
  constexpr std::int64_t kBlock = 480;  // 10 ms at 48 kHz
  constexpr int kRounds = 400000;
  LockedRing<float> ring(960000);  // as the process tap holds it
  std::vector<float> in(kBlock), out(kBlock);
  std::iota(in.begin(), in.end(), 0.0f);
  const Run run = measure(kRounds, [&](int) {
    ring.write(in.data(), kBlock);
    ring.read(out.data(), kBlock);
  });
  gSink = out[7];
  // A sample counts once although it is copied in and out: 400000 * 480 = 192 million samples, or
  // 4000 s of audio at 48 kHz.
  const double samples = double(kRounds) * kBlock;
  std::printf("ring write+read (480-sample blocks): %.1f M samples/s (%.2f ns/sample, %.0fx real "
              "time at 48 kHz), allocations: %llu\n",
              samples / run.seconds / 1e6, run.seconds / samples * 1e9,
              samples / run.seconds / 48000.0, static_cast<unsigned long long>(run.allocations));
}

struct Layout {
  const char* name;
  AudioFormat format;
};

void peaks() {
  for (const Layout& c : {Layout{"mono", {48000, 1, SampleType::float32, false}},
                          Layout{"stereo interleaved", {48000, 2, SampleType::float32, true}}}) {
    constexpr std::uint32_t kFrames = 4800;
    constexpr int kRounds = 20000;
    auto buffer = noise(c.format, kFrames);
    float m = 0;
    // Summing the peaks makes every call's result matter; the sum itself means nothing.
    const Run run = measure(kRounds, [&](int) { m += peak(*buffer); });
    gSink = m;
    const double samples = double(kRounds) * kFrames * c.format.channelCount;
    std::printf("peak, %s: %.3f ns/sample, allocations: %llu\n", c.name,
                run.seconds / samples * 1e9, static_cast<unsigned long long>(run.allocations));
  }
}

void mixdowns() {
  // make takes the sample type first, unlike the brace lists below, which start with the rate.
  const auto mono = AudioFormat::make(SampleType::float32, 48000, 1, false);
  for (const Layout& c : {Layout{"2 ch non-interleaved", {48000, 2, SampleType::float32, false}},
                          Layout{"2 ch interleaved", {48000, 2, SampleType::float32, true}},
                          Layout{"4 ch interleaved", {48000, 4, SampleType::float32, true}}}) {
    constexpr std::uint32_t kFrames = 4096;
    constexpr int kRounds = 20000;
    auto buffer = noise(c.format, kFrames);
    float m = 0;
    const Run run = measure(kRounds, [&](int r) {
      // The modulo keeps the index inside the 4096 output frames, so round 5000 reads sample 904.
      // The returned reference is a temporary, so letting go of it falls within the timed round.
      m += downmix(*buffer, mono)->floatChannelData()[0][r % kFrames];
    });
    gSink = m;
    const double samples = double(kRounds) * kFrames * c.format.channelCount;
    std::printf("downmix, %s (4096 frames, new buffer each): %.3f ns/input sample, "
                "%.1f allocations/buffer\n",
                c.name, run.seconds / samples * 1e9, double(run.allocations) / kRounds);
  }
}

void tapPath() {
  auto world = std::make_shared<platform::sim::World>();
  const auto simulated = platform::sim::makePlatform(world);
  // Declared before the tap, whose callback holds a reference to it, so that it outlives the tap.
  std::uint64_t delivered = 0;
  // The simulated clock never moves, so the drain timer stays out of the
  // way: ticks are driven below.
  auto tap = ProcessTap::make(simulated, [&](BufferRef b) { delivered += b->frameLength(); });
  if (tap->start({1})) {
    std::printf("tap did not start on the simulated platform\n");
    return;
  }
  std::vector<float> block(480, 0.25f);
  // 480 floats of 4 bytes are 1920 bytes. io points into block, which must therefore not be
  // resized while it is fed.
  const platform::AudioBufferRef io{1, 480 * 4, block.data()};
  constexpr int kTicks = 2000;
  std::uint64_t ioAllocations = 0, drainAllocations = 0;
  const auto t0 = Clock::now();
  for (int t = 0; t < kTicks; ++t) {
    // Three readings split a tick: before to between covers the ten feeds, and between to the last
    // one covers the pump. Just this thread's allocations are seen, so both steps are called
    // directly from here.
    const auto before = allocations();
    for (int cycle = 0; cycle < 10; ++cycle) world->taps->feed(&io, 1);  // 100 ms of IO cycles
    const auto between = allocations();
    tap->pump();
    drainAllocations += allocations() - between;
    ioAllocations += between - before;
  }
  // Taken before stop, so the time covers the feeds and the drains but not the shutdown.
  const double s = seconds(t0);
  tap->stop();
  std::printf("tap: %d IO cycles of 480 samples, allocations in the IO procedure: %llu; "
              "drain step: %.1f allocations/tick (its one buffer); %.2f us per 100 ms of audio\n",
              kTicks * 10, static_cast<unsigned long long>(ioAllocations),
              double(drainAllocations) / kTicks, s / kTicks * 1e6);
  gSink = static_cast<float>(delivered);
}

}  // namespace

struct NullSink final : EventSink {
  void emit(const Event&) override {}
};

// What the health checks add to a two-track session: the full-scale count
// in the microphone's peak pass, the per-buffer bookkeeping of both tracks
// (the microphone's 4096-frame buffers, the tap's 100 ms), and four checks a
// second; as a share of one core.
void healthCost() {
  const AudioFormat format{48000, 1, SampleType::float32, false};
  auto mic = noise(format, 4096);
  constexpr int kRounds = 20000;
  float m = 0;
  // The baseline: the same buffer and number of rounds as the counting run below, so the
  // difference between the two is the cost of the count.
  const Run plain = measure(kRounds, [&](int) { m += peak(*mic); });
  std::uint64_t counted = 0;
  const Run counting = measure(kRounds, [&](int) {
    const BufferMeasure b = ostrel::measure(*mic, Health::kFullScale);
    m += b.peak;
    counted += b.fullScale;
  });
  gSink = m + float(counted);
  Health health(std::make_shared<NullSink>(), true);
  // Measured once, outside the timed loop, so the bookkeeping figure leaves out the pass over the
  // samples.
  const BufferMeasure micBuffer = ostrel::measure(*mic, Health::kFullScale);
  BufferMeasure sysBuffer{4800, 48000, 0.25f, 4800, 0};
  const Run buffers = measure(kRounds, [&](int) {
    health.micBuffer(micBuffer);
    health.sysBuffer(sysBuffer);
  });
  Health::Probe probe;
  const Run checks = measure(kRounds, [&](int r) {
    // Alternating states, so every other check writes two events.
    probe.micMuted = (r & 1) != 0;
    probe.sysPlaying = (r & 1) == 0;
    // The time passed in is made up from the round number, one second per check, so the loop need
    // not wait for a real clock.
    health.check(probe, std::chrono::seconds(r));
  });
  // 48000 / 4096 is about 11.7 microphone buffers a second, against 10 from the tap.
  const double micPerSecond = 48000.0 / 4096.0, sysPerSecond = 10.0, checksPerSecond = 4.0;
  // The difference of two timings can come out negative through noise, which is why it is printed
  // with its sign.
  const double extraCount = (counting.seconds - plain.seconds) / kRounds * micPerSecond;
  const double perBuffer = buffers.seconds / kRounds;  // one of each
  const double perCheck = checks.seconds / kRounds;
  // Each term is CPU seconds per second of session. Pairs are charged at the faster track's rate,
  // which slightly overstates the tap's part: 1000 ns a pair at 11.7 a second is about 0.0012% of
  // a core.
  const double share = extraCount + perBuffer * std::max(micPerSecond, sysPerSecond) + perCheck * checksPerSecond;
  std::printf("health: full-scale count %+.0f ns per 4096-frame buffer, bookkeeping %.0f ns per mic+sys "
              "buffer pair, check %.0f ns (events to a null sink); %.5f%% of a core, allocations in the "
              "buffer bookkeeping: %llu\n",
              (counting.seconds - plain.seconds) / kRounds * 1e9, perBuffer * 1e9, perCheck * 1e9,
              share * 100.0, static_cast<unsigned long long>(buffers.allocations));
}

int main() {
  // The parts build their own objects and share just the allocation counter and gSink, so they can
  // be reordered or left out one by one.
  ring();
  peaks();
  healthCost();
  mixdowns();
  tapPath();
  return 0;
}
