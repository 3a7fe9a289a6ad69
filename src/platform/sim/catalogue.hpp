// Simulated process objects for the audio hardware's catalogue queries.
#pragma once

#include "platform/audio_hardware.hpp"

namespace ostrel::platform::sim {

// A catalogue without processes: the list calls succeed with a size of zero and leave the ID
// buffer alone, and the per-object queries answer kBadObject without touching their output.
class Catalogue {
 public:
  Status processObjectListSize(std::uint32_t& byteSize) { byteSize = 0; return kNoErr; }
  Status processObjectList(std::uint32_t& byteSize, ObjectID*) { byteSize = 0; return kNoErr; }
  Status processPID(ObjectID, std::int32_t&) { return kBadObject; }
  Status processBundleID(ObjectID, std::optional<std::string>&) { return kBadObject; }
  Status processIsRunningInput(ObjectID, std::uint32_t&) { return kBadObject; }
  Status processIsRunningOutput(ObjectID, std::uint32_t&) { return kBadObject; }

  static constexpr Status kBadObject = 0x216f626a;  // '!obj'
};

}  // namespace ostrel::platform::sim
