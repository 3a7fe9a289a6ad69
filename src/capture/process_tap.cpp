#include "capture/process_tap.hpp"

#include <array>
#include <random>

#include "capture/peak.hpp"
#include "platform/guard.hpp"

namespace ostrel {

using platform::kNoErr;
using platform::Status;

std::string makeUUID() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t r = random();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

namespace {

platform::TapDescription describeTap(const std::vector<platform::ObjectID>& processes) {
  platform::TapDescription tap;
  tap.processes = processes;
  tap.monoMixdown = true;
  tap.name = ProcessTap::kName;
  tap.uuid = makeUUID();
  tap.isPrivate = true;   // visible to this process only
  tap.muteBehavior = 0;   // the user keeps hearing the app
  tap.exclusive = false;  // tap the listed processes, not everything else
  return tap;
}

// A private device holding nothing but the tap whose description has `tapUUID`.
platform::AggregateDescription describeAggregate(const std::string& tapUUID) {
  platform::AggregateDescription aggregate;
  aggregate.name = ProcessTap::kName;
  aggregate.uid = makeUUID();  // its own, not the tap's
  aggregate.isPrivate = true;
  aggregate.stacked = false;
  aggregate.tapAutoStart = true;
  aggregate.subdevices = {};
  aggregate.taps = {platform::SubTap{tapUUID, true}};
  return aggregate;
}

}  // namespace

std::shared_ptr<ProcessTap> ProcessTap::make(std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer,
                                             OnFault onFault) {
  return std::make_shared<ProcessTap>(Private{}, std::move(platform), std::move(onBuffer), std::move(onFault));
}

ProcessTap::ProcessTap(Private, std::shared_ptr<platform::Platform> platform, OnBuffer onBuffer, OnFault onFault)
    : onBuffer_(std::move(onBuffer)), onFault_(std::move(onFault)), platform_(std::move(platform)) {}

ProcessTap::~ProcessTap() { stop(); }

std::optional<ProcessTap::StartFailure> ProcessTap::fail(const char* where, std::int32_t code) {
  stop();
  return StartFailure{where, code};
}

std::optional<ProcessTap::StartFailure> ProcessTap::start(
    const std::vector<platform::ObjectID>& processes) {
  platform::TapDevices& devices = *platform_->taps;

  const platform::TapDescription tap = describeTap(processes);
  platform::ObjectID tapID = 0;
  if (Status s = devices.createProcessTap(tap, tapID); s != kNoErr) return StartFailure{"tap", s};
  tapID_ = tapID;

  StreamDescription description{};
  if (Status s = devices.tapFormat(tapID_, description); s != kNoErr) return fail("tap-format", s);
  // The IO procedure stores 32-bit float samples, so a tap delivering anything
  // else is as unusable as one whose description makes no format at all.
  format_ = AudioFormat::fromStreamDescription(description);
  if (!format_ || format_->sampleType != SampleType::float32) {
    format_.reset();
    return fail("tap-format", 0);
  }

  const platform::AggregateDescription aggregate = describeAggregate(tap.uuid);
  platform::ObjectID aggregateID = 0;
  if (Status s = devices.createAggregateDevice(aggregate, aggregateID); s != kNoErr)
    return fail("aggregate", s);
  aggregateID_ = aggregateID;

  // Real-time: runs on the platform's audio thread and only copies into the
  // ring, which it holds itself so it never touches this object.
  auto io = [ring = ring_, observer = onFrames_, format = *format_](
                const platform::AudioBufferRef* buffers, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (buffers[i].data == nullptr) continue;
      const auto* samples = static_cast<const float*>(buffers[i].data);
      ring->write(samples, buffers[i].dataByteSize / 4);
      if (observer && (format.interleaved || format.channelCount == 1)) {
        observer(samples, buffers[i].dataByteSize / 4 / format.channelCount, format, buffers[i].captureTime);
      }
    }
  };
  platform::IOProcID procID = 0;
  const Status registered = devices.createIOProc(aggregateID_, io, procID);
  if (registered != kNoErr || procID == 0) return fail("ioproc", registered);
  procID_ = procID;

  // Before the device starts, so no refusal goes unheard. A device that
  // cannot report faults still captures: no step of the start fails here.
  if (onFault_) {
    devices.setDeviceFaultListener(aggregateID_, platform::guard("tap", [weak = weak_from_this()](Status status) {
      auto self = weak.lock();
      if (self && self->running_) self->onFault_(status);
    }));
  }
  running_ = true;
  if (Status s = devices.startDevice(aggregateID_, *procID_); s != kNoErr) return fail("start", s);

  drain_ = platform_->clock->repeat(
      kDrainInterval, kDrainInterval,
      platform::guard("tap", [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
      }),
      &queue_);
  return std::nullopt;
}

void ProcessTap::stop() {
  running_ = false;
  if (drain_) {
    drain_->cancel();
    drain_.reset();
  }
  platform::TapDevices& devices = *platform_->taps;
  if (aggregateID_ != 0) {
    if (onFault_) devices.setDeviceFaultListener(aggregateID_, {});
    if (procID_) {
      devices.stopDevice(aggregateID_, *procID_);
      devices.destroyIOProc(aggregateID_, *procID_);
    }
    devices.destroyAggregateDevice(aggregateID_);
    aggregateID_ = 0;
  }
  procID_.reset();
  if (tapID_ != 0) {
    devices.destroyProcessTap(tapID_);
    tapID_ = 0;
  }
  // The device is quiet: what it wrote since the last tick is the end of
  // the stream, not something to leave behind in the ring.
  pump();
}

void ProcessTap::pump() {
  std::lock_guard lock(pumping_);
  pumpLocked();
}

void ProcessTap::pumpLocked() {
  if (!format_) return;
  const auto waiting = static_cast<std::int64_t>(ring_->size());
  const std::uint32_t channels = format_->channelCount;
  if (channels == 0) return;
  const std::int64_t frames = waiting / channels;
  if (frames == 0) return;
  BufferRef buffer = PCMBuffer::make(*format_, static_cast<std::uint32_t>(frames));
  if (!buffer) return;
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  if (float* const* data = buffer->floatChannelData()) {
    if (format_->interleaved) {
      ring_->read(data[0], static_cast<std::size_t>(frames) * channels);
    } else {
      for (std::uint32_t ch = 0; ch < channels; ++ch) ring_->read(data[ch], static_cast<std::size_t>(frames));
    }
  }
  const float level = peak(*buffer);
  level_.store(level, std::memory_order_relaxed);
  if (onMeasure_) {
    BufferMeasure m;
    m.frames = buffer->frameLength();
    m.sampleRate = format_->sampleRate;
    m.peak = level;
    m.samples = std::uint64_t{m.frames} * channels;
    onMeasure_(m);
  }
  onBuffer_(buffer);
}

}  // namespace ostrel
