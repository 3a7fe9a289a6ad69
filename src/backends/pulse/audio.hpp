// The audio hardware role over the sound server: the process catalogue from
// the connection's model. Callable from any thread but the main-loop thread
// (IO procedures must not call back).
#pragma once

#include "platform/audio_hardware.hpp"
#include "backends/pulse/connection.hpp"

namespace ostrel::platform::pulse {

class Audio final : public AudioHardware {
 public:
  explicit Audio(Connection& conn) : conn_(conn) {}

  // The list calls connect (or reconnect) when needed; a server that is not
  // there is a failed list. The per-object queries read what the last list
  // saw, so a loop over one list never waits on the server again.
  Status processObjectListSize(std::uint32_t& byteSize) override;
  Status processObjectList(std::uint32_t& byteSize, ObjectID* ids) override;
  Status processPID(ObjectID object, std::int32_t& pid) override;
  Status processBundleID(ObjectID object, std::optional<std::string>& bundle) override;
  Status processIsRunningInput(ObjectID object, std::uint32_t& running) override;
  Status processIsRunningOutput(ObjectID object, std::uint32_t& running) override;

 private:
  template <class Read>
  Status query(ObjectID object, Read read);

  Connection& conn_;
};

}  // namespace ostrel::platform::pulse
