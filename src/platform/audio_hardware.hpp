// The audio hardware role: the system's catalogue of process objects (the
// processes that use audio). Every call returns a Status; out-parameters are
// written only on kNoErr. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.hpp"

namespace ostrel::platform {

using ObjectID = std::uint32_t;  // 0 is never a valid object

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
};

}  // namespace ostrel::platform
