// The audio hardware role over the sound server: the process catalogue from
// the connection's model, taps and their devices from Taps. Callable from any
// thread but the main-loop thread (IO procedures must not call back).
#pragma once

#include "platform/audio_hardware.hpp"
#include "platform/pulse/taps.hpp"

namespace ostrel::platform::pulse {

class Audio final : public AudioHardware {
 public:
  // The list calls connect (or reconnect) when needed; a server that is not
  // there is a failed list. The per-object queries read what the last list
  // saw, so a loop over one list never waits on the server again.
  Status processObjectListSize(std::uint32_t& byteSize) override;
  Status processObjectList(std::uint32_t& byteSize, ObjectID* ids) override;
  Status processPID(ObjectID object, std::int32_t& pid) override;
  Status processBundleID(ObjectID object, std::optional<std::string>& bundle) override;
  Status processIsRunningInput(ObjectID object, std::uint32_t& running) override;
  Status processIsRunningOutput(ObjectID object, std::uint32_t& running) override;

  Status createProcessTap(const TapDescription& d, ObjectID& t) override { return taps_.createProcessTap(d, t); }
  Status destroyProcessTap(ObjectID t) override { return taps_.destroyProcessTap(t); }
  Status tapFormat(ObjectID t, StreamDescription& f) override { return taps_.tapFormat(t, f); }
  Status createAggregateDevice(const AggregateDescription& d, ObjectID& o) override { return taps_.createAggregateDevice(d, o); }
  Status destroyAggregateDevice(ObjectID o) override { return taps_.destroyAggregateDevice(o); }
  Status createIOProc(ObjectID d, IOBlock b, IOProcID& p) override { return taps_.createIOProc(d, std::move(b), p); }
  Status destroyIOProc(ObjectID d, IOProcID p) override { return taps_.destroyIOProc(d, p); }
  Status startDevice(ObjectID d, IOProcID p) override { return taps_.startDevice(d, p); }
  Status stopDevice(ObjectID d, IOProcID p) override { return taps_.stopDevice(d, p); }
  Status setDeviceFaultListener(ObjectID d, DeviceFaultListener l) override {
    return taps_.setDeviceFaultListener(d, std::move(l));
  }

 private:
  template <class Read>
  Status query(ObjectID object, Read read);

  Taps taps_;
};

}  // namespace ostrel::platform::pulse
