// Simulated process taps, aggregate devices and IO procedures.
#pragma once

#include "platform/audio_hardware.hpp"

namespace ostrel::platform::sim {

// Stands in for tap and aggregate-device calls where nothing can be captured: creating a tap,
// device or procedure, reading a format and starting a device return kUnsupported and leave
// out-parameters untouched. Destroying and stopping return kNoErr for any ID, so teardown code
// runs through.
class Taps {
 public:
  Status createProcessTap(const TapDescription&, ObjectID&) { return kUnsupported; }
  Status destroyProcessTap(ObjectID) { return kNoErr; }
  Status tapFormat(ObjectID, StreamDescription&) { return kUnsupported; }
  Status createAggregateDevice(const AggregateDescription&, ObjectID&) { return kUnsupported; }
  Status destroyAggregateDevice(ObjectID) { return kNoErr; }
  Status createIOProc(ObjectID, IOBlock, IOProcID&) { return kUnsupported; }
  Status destroyIOProc(ObjectID, IOProcID) { return kNoErr; }
  Status startDevice(ObjectID, IOProcID) { return kUnsupported; }
  Status stopDevice(ObjectID, IOProcID) { return kNoErr; }

  static constexpr Status kUnsupported = 0x73746f70;  // 'stop'
};

}  // namespace ostrel::platform::sim
