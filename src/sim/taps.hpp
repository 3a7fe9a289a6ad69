// Simulated process taps, aggregate devices and IO procedures.
//
// Deterministic and fully scripted: IDs count up from 1 in call order, every
// call can be made to fail with a chosen status, the tap's stream format is
// whatever the test sets, and nothing runs on its own: the test feeds the IO
// procedures of started devices with buffer lists on its own thread, which
// stands in for the device's audio thread. Every call is journaled.
// All members are safe to call from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tap_devices.hpp"

namespace ostrel::platform::sim {

class Taps final : public TapDevices {
 public:
  enum class Call {
    createProcessTap,
    destroyProcessTap,
    tapFormat,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProc,
    destroyIOProc,
    startDevice,
    stopDevice,
  };

  // A status for objects that do not exist (or a sub-tap that names none).
  static constexpr Status kBadObject = 0x216f626a;  // '!obj'

  // --- Scripting.
  // Every later `call` fails with `status` and changes nothing; kNoErr heals.
  void fail(Call call, Status status);
  // What tapFormat reports; by default 48 kHz, one channel, float32.
  void setFormat(const StreamDescription& format);
  // createIOProc succeeds without handing out a procedure (ID 0).
  void setIOProcWithoutID(bool withoutID);

  // --- The audio side.
  // One IO cycle: calls the IO block of every started procedure with these
  // input buffers, synchronously on the caller's thread. Returns how many
  // blocks ran. Allocates nothing.
  std::size_t feed(const AudioBufferRef* buffers, std::size_t count);
  std::size_t feed(const std::vector<AudioBufferRef>& buffers);
  // One IO cycle of a single buffer holding `samples`.
  std::size_t feedSamples(const std::vector<float>& samples);
  // The system refuses one tapped stream of every started device: each such
  // device's fault listener is told `status`, on the caller's thread.
  // Returns how many listeners were told.
  std::size_t refuseStream(Status status);

  // --- Records.
  // Every call in order: "createProcessTap = 1", "tapFormat 1",
  // "createAggregateDevice = 2", "createIOProc 2 = 1", "startDevice 2 1",
  // "stopDevice 2 1", "destroyIOProc 2 1", "destroyAggregateDevice 2",
  // "destroyProcessTap 1"; a failed call ends in " ! <status>" instead of
  // its result.
  std::vector<std::string> journal() const;
  void clearJournal();
  std::vector<TapDescription> tapDescriptions() const;
  std::vector<AggregateDescription> aggregateDescriptions() const;
  // Objects that exist now.
  std::size_t liveTaps() const;
  std::size_t liveAggregates() const;
  std::size_t liveProcs() const;
  std::size_t startedProcs() const;

  // --- The tap devices role.
  Status createProcessTap(const TapDescription& description, ObjectID& tap) override;
  Status destroyProcessTap(ObjectID tap) override;
  Status tapFormat(ObjectID tap, StreamDescription& format) override;
  Status createAggregateDevice(const AggregateDescription& description, ObjectID& device) override;
  Status destroyAggregateDevice(ObjectID device) override;
  Status createIOProc(ObjectID device, IOBlock block, IOProcID& proc) override;
  Status destroyIOProc(ObjectID device, IOProcID proc) override;
  Status startDevice(ObjectID device, IOProcID proc) override;
  Status stopDevice(ObjectID device, IOProcID proc) override;
  Status setDeviceFaultListener(ObjectID device, DeviceFaultListener listener) override;

 private:
  struct Proc {
    ObjectID device = 0;
    IOBlock block;
    bool started = false;
  };

  // The status a test scripted for `call`, kNoErr if none.
  Status scripted(Call call) const;
  // Journals `entry` (with " ! <status>" on failure) and returns `status`.
  Status record(const std::string& entry, Status status);
  Proc* findProc(ObjectID device, IOProcID proc);
  Status setStarted(Call call, const char* name, ObjectID device, IOProcID proc, bool started);

  mutable std::mutex mutex_;
  std::map<Call, Status> failures_;
  StreamDescription format_ = StreamDescription::float32(48000, 1, true);
  bool withoutID_ = false;
  ObjectID nextObject_ = 1;
  IOProcID nextProc_ = 1;
  std::map<ObjectID, std::string> taps_;  // tap -> its description's uuid
  std::map<ObjectID, AggregateDescription> aggregates_;
  std::map<ObjectID, DeviceFaultListener> faultListeners_;  // by aggregate
  std::map<IOProcID, Proc> procs_;
  std::vector<std::string> journal_;
  std::vector<TapDescription> tapDescriptions_;
  std::vector<AggregateDescription> aggregateDescriptions_;
};

}  // namespace ostrel::platform::sim
