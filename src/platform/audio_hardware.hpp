// The audio hardware role: process objects, process taps, aggregate devices
// and IO procedures. Every call returns a Status; out-parameters are written
// only on kNoErr. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/pcm.hpp"
#include "platform/status.hpp"

namespace ostrel::platform {

using ObjectID = std::uint32_t;  // 0 is never a valid object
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
// channels, `dataByteSize` bytes at `data` (which may be null).
struct AudioBufferRef {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const void* data = nullptr;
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

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // The process object list, in two steps as the system hands it out: its size
  // in bytes, then the IDs into a buffer of `byteSize` bytes (which the call
  // may lower to what it wrote).
  virtual Status processObjectListSize(std::uint32_t& byteSize) = 0;
  virtual Status processObjectList(std::uint32_t& byteSize, ObjectID* ids) = 0;

  virtual Status processPID(ObjectID object, std::int32_t& pid) = 0;
  // kNoErr with nothing means the system reports no bundle identifier.
  virtual Status processBundleID(ObjectID object, std::optional<std::string>& bundle) = 0;
  virtual Status processIsRunningInput(ObjectID object, std::uint32_t& running) = 0;
  virtual Status processIsRunningOutput(ObjectID object, std::uint32_t& running) = 0;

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
