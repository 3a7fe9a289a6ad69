// The tap devices role: process taps, the aggregate devices that carry them
// and their IO procedures. Every call returns a Status; out-parameters are
// written only on kNoErr. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/pcm.hpp"
#include "platform/audio_hardware.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

using IOProcID = std::uint64_t;  // 0 is never a valid procedure

struct TapDescription {
  std::vector<ObjectID> processes;  // the processes whose output is tapped
  bool monoMixdown = true;          // mix them down to one channel
  std::string name;
  std::string uuid;
  bool isPrivate = true;    // visible to this process only
  int muteBehavior = 0;     // 0: unmuted, the user keeps hearing the app
  bool exclusive = false;   // false: tap the listed processes, not all others
};

struct SubTap {
  std::string uid;  // the tap description's uuid
  bool driftCompensation = true;
};

struct AggregateDescription {
  std::string name;
  std::string uid;
  bool isPrivate = true;
  bool stacked = false;
  bool tapAutoStart = true;
  std::vector<std::string> subdevices;  // real devices; none for a tap-only device
  std::vector<SubTap> taps;
};

// One buffer of an IO cycle's input: interleaved samples of `numberChannels`
// channels, `dataByteSize` bytes at `data` (which may be null). `captureTime`
// is when its first frame was captured, on the platform's monotonic clock in
// ns (the cycle's input time); 0 when the platform does not say.
struct AudioBufferRef {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const void* data = nullptr;
  std::int64_t captureTime = 0;
};

// Real-time: called on the platform's audio thread, one call at a time per
// procedure. It must copy and return: no allocation, no logging, no waiting,
// and it must not start, stop or destroy the device it runs for.
using IOBlock = std::function<void(const AudioBufferRef* buffers, std::size_t count)>;

// Told when a running device cannot capture part of what it taps (the system
// refused one of the tapped streams), with the status of the refusal. Runs on
// a platform thread, never the audio thread, once per refused stream; a call
// already under way when the device stops may still arrive.
using DeviceFaultListener = std::function<void(Status status)>;

class TapDevices {
 public:
  virtual ~TapDevices() = default;

  virtual Status createProcessTap(const TapDescription& description, ObjectID& tap) = 0;
  virtual Status destroyProcessTap(ObjectID tap) = 0;
  virtual Status tapFormat(ObjectID tap, StreamDescription& format) = 0;

  virtual Status createAggregateDevice(const AggregateDescription& description, ObjectID& device) = 0;
  virtual Status destroyAggregateDevice(ObjectID device) = 0;

  // May succeed without an ID (proc 0), which the caller treats as failure.
  virtual Status createIOProc(ObjectID device, IOBlock block, IOProcID& proc) = 0;
  virtual Status destroyIOProc(ObjectID device, IOProcID proc) = 0;
  virtual Status startDevice(ObjectID device, IOProcID proc) = 0;
  virtual Status stopDevice(ObjectID device, IOProcID proc) = 0;
  // Replaces the device's fault listener; an empty one removes it.
  virtual Status setDeviceFaultListener(ObjectID device, DeviceFaultListener listener) = 0;
};

}  // namespace ostrel::platform
