// Process taps over the sound server's monitor streams.
//
// A tap records which process objects it taps and the rate it delivers at
// (the rate of the tapped app's sink, else the default sink's, else 48 kHz).
// Its "aggregate device" is the group of record streams that carries it: while
// the device runs, every playback stream of a tapped process has one float32
// record stream on its sink's monitor, restricted to that one playback stream
// (the user keeps hearing the app), each on a connection of its own. The Mixer sums them into one channel and
// hands the frames to the device's IO procedure on the main-loop thread.
// Streams follow the tapped processes: a playback stream that appears, moves
// to another sink or ends gets its record stream opened, moved or closed at
// the next sweep. A record stream the server refuses while its playback
// stream is still wanted is reported to the device's fault listener once, and
// not opened again until the playback stream moves.
//
// Threads: every call takes the connection's lock; IO procedures run on the
// main-loop thread with it held, so once a stop or destroy call returns, the
// procedure is not running and is not called again.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/tap_devices.hpp"
#include "backends/pulse/connection.hpp"

namespace ostrel::platform::pulse {

class Taps final : public TapDevices, public Connection::Client {
 public:
  explicit Taps(Connection& conn);
  ~Taps() override;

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

  void sweep() override;

 private:
  struct Tap {
    std::string uuid;
    std::string name;
    std::set<ObjectID> processes;
    bool exclusive = false;
    std::uint32_t rate = 0;
  };
  struct Device;
  struct MonitorStream;

  std::uint32_t rateFor(const Model& model, const Tap& tap) const;
  bool wants(const Model& model, const Tap& tap, std::uint32_t client) const;
  void reconcile(Device& d);
  void open(Device& d, std::uint32_t sinkInput, const SinkRec& sink);
  void close(Device& d, MonitorStream& ms);
  void closeAll(Device& d);
  static bool connectStream(MonitorStream& ms);
  static void markDead(MonitorStream& ms);
  static void readPending(MonitorStream& ms);
  void attachOnce(Connection& conn);

  static void onRead(struct pa_stream* s, std::size_t bytes, void* self);
  static void onState(struct pa_stream* s, void* self);
  static void onContextState(struct pa_context* c, void* self);

  std::map<ObjectID, Tap> taps_;
  std::map<ObjectID, std::unique_ptr<Device>> devices_;
  Connection& conn_;
  bool attached_ = false;
};

}  // namespace ostrel::platform::pulse
