/*
 * Captures the playback of chosen processes by recording a monitor stream for each matching
 * playback stream. A tap says which processes to hear, a device is built over a tap, and starting
 * one of its IO procedures lets reconcile() open the streams. Audio then runs from onRead() into
 * the device's mixer, and from there through deliver() to the running IO procedure. The public
 * calls take the Connection lock before touching taps_ and devices_, and the private helpers rely
 * on their caller for it.
 */
#include "platform/pulse/taps.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "platform/pulse/mixer.hpp"

namespace ostrel::platform::pulse {

namespace {
constexpr std::uint32_t kDefaultRate = 48000;
}  // namespace

// One recording of one playback stream. Its address is the user data of the stream callbacks, so
// it lives on the heap and must outlast the pa_stream.
struct Taps::MonitorStream {
  Device* device = nullptr;
  pa_stream* stream = nullptr;
  std::uint32_t sink = kInvalidIndex;
  std::uint32_t channels = 0;
  int slot = -1;
  bool dead = false;
};

// The mixer's callback captures this, and monitor streams point back here, so a Device must not
// move; devices_ holds it by unique_ptr. At 48000 Hz the mixer gets a capacity of 24000 frames and
// a lag of 4800.
struct Taps::Device {
  Device(ObjectID tapID, std::uint32_t r)
      : tap(tapID),
        rate(r),
        // Half a second per stream; a stream that lags by 100 ms is treated as
        // paused.
        mixer(r / 2, r / 10, [this](const float* frames, std::uint32_t n) { deliver(frames, n); }) {}

  // Real-time: on the main-loop thread, from a monitor stream's read callback.
  void deliver(const float* frames, std::uint32_t n) {
    // There is no active block while the device is stopped, and mixed frames are then dropped.
    if (!active || !*active) return;
    // One channel of 4-byte floats; the frames belong to the mixer and are overwritten by its next
    // emit.
    const AudioBufferRef buffer{1, n * 4, frames};
    (*active)(&buffer, 1);
  }

  ObjectID tap;
  std::uint32_t rate;
  Mixer mixer;
  std::map<IOProcID, IOBlock> procs;
  IOProcID running = 0;
  // Points into a node of procs. Adding other procedures leaves it valid, but erasing the running
  // one does not, so closeAll() must come first.
  const IOBlock* active = nullptr;
  std::map<std::uint32_t, std::unique_ptr<MonitorStream>> streams;  // by playback stream
  std::set<std::pair<std::uint32_t, std::uint32_t>> refused;  // (playback stream, sink)
};

Taps::Taps() = default;

Taps::~Taps() {
  // devices_ is filled only after attachOnce(), so an unattached object has no streams to close.
  if (!attached_) return;
  Connection& conn = Connection::shared();
  Connection::Lock lock(conn);
  conn.detach(this);
  for (auto& [id, d] : devices_) closeAll(*d);
}

void Taps::attachOnce(Connection& conn) {
  if (!attached_) conn.attach(this);
  attached_ = true;
}

Status Taps::createProcessTap(const TapDescription& description, ObjectID& tap) {
  // Only a mono mixdown with mute behaviour 0 is supported.
  if (!description.monoMixdown || description.muteBehavior != 0) return kIllegalOperation;
  Connection& conn = Connection::shared();
  Connection::Lock lock(conn);
  if (Status s = conn.ensureReady(); s != kNoErr) return s;
  Tap t;
  t.uuid = description.uuid;
  t.name = description.name.empty() ? "Ostrel Ear" : description.name;
  t.processes.insert(description.processes.begin(), description.processes.end());
  t.exclusive = description.exclusive;
  // The rate is settled here once; tapFormat() and later devices use it even if the matching
  // streams move to another sink.
  t.rate = rateFor(conn.model(), t);
  tap = conn.model().newObjectID();
  taps_.emplace(tap, std::move(t));
  return kNoErr;
}

// Takes the sink rate of the first playback stream the tap wants, then that of the default sink,
// then kDefaultRate. A wanted stream on a 44100 Hz sink thus gives 44100 even when the default
// sink runs at 48000.
std::uint32_t Taps::rateFor(const Model& model, const Tap& tap) const {
  for (const auto& [index, si] : model.sinkInputs()) {
    const SinkRec* sink = model.sink(si.sink);
    if (sink && sink->layout.rate && wants(model, tap, si.client)) return sink->layout.rate;
  }
  const SinkRec* sink = model.defaultSink();
  return sink && sink->layout.rate ? sink->layout.rate : kDefaultRate;
}

bool Taps::wants(const Model& model, const Tap& tap, std::uint32_t client) const {
  const ObjectID process = model.objectOfClient(client);
  if (process == 0) return false;  // not an application's stream
  // A plain tap wants listed processes (count 1 differs from 0); an exclusive one wants those not
  // listed (count 0 differs from 1).
  return tap.processes.count(process) != (tap.exclusive ? 1u : 0u);
}

Status Taps::destroyProcessTap(ObjectID tap) {
  Connection::Lock lock(Connection::shared());
  if (!taps_.erase(tap)) return kBadObject;
  // A device over a destroyed tap hears nothing from now on.
  for (auto& [id, d] : devices_) {
    if (d->tap == tap) closeAll(*d);
  }
  return kNoErr;
}

Status Taps::tapFormat(ObjectID tap, StreamDescription& format) {
  Connection::Lock lock(Connection::shared());
  auto it = taps_.find(tap);
  if (it == taps_.end()) return kBadObject;
  format = StreamDescription::float32(it->second.rate, 1, true);
  return kNoErr;
}

Status Taps::createAggregateDevice(const AggregateDescription& description, ObjectID& device) {
  Connection& conn = Connection::shared();
  Connection::Lock lock(conn);
  for (const SubTap& sub : description.taps) {
    for (const auto& [id, t] : taps_) {
      // An empty uid matches nothing, even a tap whose own uuid is empty. The first match decides,
      // so a device covers a single tap.
      if (sub.uid.empty() || t.uuid != sub.uid) continue;
      attachOnce(conn);
      device = conn.model().newObjectID();
      devices_.emplace(device, std::make_unique<Device>(id, t.rate));
      return kNoErr;
    }
  }
  return kBadObject;
}

Status Taps::destroyAggregateDevice(ObjectID device) {
  Connection::Lock lock(Connection::shared());
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  // The stream callbacks reach into the Device and its mixer, so the streams go before it is
  // destroyed.
  closeAll(*it->second);
  devices_.erase(it);
  return kNoErr;
}

Status Taps::createIOProc(ObjectID device, IOBlock block, IOProcID& proc) {
  Connection& conn = Connection::shared();
  Connection::Lock lock(conn);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  proc = conn.model().newObjectID();
  it->second->procs.emplace(proc, std::move(block));
  return kNoErr;
}

Status Taps::destroyIOProc(ObjectID device, IOProcID proc) {
  Connection::Lock lock(Connection::shared());
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  Device& d = *it->second;
  if (d.running == proc) closeAll(d);
  return d.procs.erase(proc) ? kNoErr : kBadObject;
}

Status Taps::startDevice(ObjectID device, IOProcID proc) {
  Connection& conn = Connection::shared();
  Connection::Lock lock(conn);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  Device& d = *it->second;
  auto p = d.procs.find(proc);
  if (p == d.procs.end()) return kBadObject;
  // One procedure runs at a time. Starting the running one again is allowed and merely reconciles
  // its streams.
  if (d.running != 0 && d.running != proc) return kIllegalOperation;
  // Checked before any state changes, so a failed connection leaves the device as it was.
  if (Status s = conn.ensureReady(); s != kNoErr) return s;
  d.running = proc;
  d.active = &p->second;
  // Finding nothing to record yet is no error: the device counts as running, and later sweeps pick
  // up streams as they appear.
  reconcile(d);
  return kNoErr;
}

Status Taps::stopDevice(ObjectID device, IOProcID proc) {
  Connection::Lock lock(Connection::shared());
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  Device& d = *it->second;
  // Stopping a procedure that is not running succeeds and does not disturb the one that is.
  if (d.running != proc) return kNoErr;
  closeAll(d);
  return kNoErr;
}

// Stops the device but keeps its procedures, so startDevice() can run it again. Clearing refused
// gives every playback stream a new chance then.
void Taps::closeAll(Device& d) {
  for (auto& [index, ms] : d.streams) {
    Connection::release(ms->stream);
    d.mixer.remove(ms->slot);
  }
  d.streams.clear();
  d.refused.clear();
  d.running = 0;
  d.active = nullptr;
}

void Taps::sweep() {
  for (auto& [id, d] : devices_) {
    if (d->running) reconcile(*d);
  }
}

// Brings the open monitor streams in line with the model: work out what is wanted, close what no
// longer fits, then open what is lacking. Repeating it without a change does nothing, so any sweep
// may call it.
void Taps::reconcile(Device& d) {
  Connection& conn = Connection::shared();
  const Model& model = conn.model();
  // Which playback streams should be heard, and on which sink.
  std::map<std::uint32_t, const SinkRec*> wanted;
  auto tap = taps_.find(d.tap);
  if (conn.ready() && tap != taps_.end()) {
    for (const auto& [index, si] : model.sinkInputs()) {
      // A stream without a sink yet is announced again once it has one.
      const SinkRec* sink = model.sink(si.sink);
      if (sink && wants(model, tap->second, si.client)) wanted.emplace(index, sink);
    }
  } else {
    d.refused.clear();  // indices start afresh on the next server
  }
  for (auto it = d.streams.begin(); it != d.streams.end();) {
    MonitorStream& ms = *it->second;
    auto w = wanted.find(it->first);
    // The sink must match too: if a playback stream moves from sink 1 to sink 2, its recording of
    // sink 1 is closed here and a new one is opened below.
    const bool keep = !ms.dead && w != wanted.end() && w->second->index == ms.sink;
    if (keep) {
      ++it;
      continue;
    }
    // A stream that ended on its own while still wanted on the same sink was
    // refused by the server: do not retry it until its playback stream moves.
    if (ms.dead && w != wanted.end() && w->second->index == ms.sink) {
      d.refused.emplace(it->first, ms.sink);
    }
    Connection::release(ms.stream);
    d.mixer.remove(ms.slot);
    it = d.streams.erase(it);
  }
  // A refusal holds for one pairing of stream and sink; it lapses when the playback stream ends or
  // moves.
  std::erase_if(d.refused, [&](const auto& r) {
    auto w = wanted.find(r.first);
    return w == wanted.end() || w->second->index != r.second;
  });
  for (const auto& [index, sink] : wanted) {
    if (!d.streams.count(index) && !d.refused.count({index, sink->index})) open(d, index, *sink);
  }
}

void Taps::open(Device& d, std::uint32_t sinkInput, const SinkRec& sink) {
  Connection& conn = Connection::shared();
  auto tap = taps_.find(d.tap);
  // The server resamples to the tap's rate; the channels stay as the sink has
  // them and the mixer averages them.
  const std::uint8_t channels = std::clamp<std::uint8_t>(sink.layout.channels, 1, PA_CHANNELS_MAX);
  pa_stream* s = conn.newRecordStream(tap != taps_.end() ? tap->second.name : "Ostrel Ear", d.rate,
                                      channels, sink.layout);
  // Not noted as refused, so the next reconcile() tries again.
  if (!s) return;
  auto ms = std::make_unique<MonitorStream>();
  ms->device = &d;
  ms->stream = s;
  ms->sink = sink.index;
  ms->channels = channels;
  ms->slot = d.mixer.add();
  // Narrows the recording from the sink's whole monitor to this one playback stream; it has to be
  // set before the stream connects.
  pa_stream_set_monitor_stream(s, sinkInput);
  pa_stream_set_state_callback(s, &Taps::onState, ms.get());
  pa_stream_set_read_callback(s, &Taps::onRead, ms.get());
  // Small fragments: the tap lags the app by little more than its own buffer.
  if (!Connection::connectRecord(s, sink.monitorSource, 10000)) {
    // Released while ms is still alive, since the callbacks hold its address.
    Connection::release(s);
    d.mixer.remove(ms->slot);
    d.refused.emplace(sinkInput, sink.index);
    return;
  }
  d.streams.emplace(sinkInput, std::move(ms));
}

// Real-time: copies into the mixer, which hands the sum to the IO procedure.
void Taps::onRead(pa_stream* s, std::size_t, void* self) {
  auto* ms = static_cast<MonitorStream*>(self);
  const std::size_t frameBytes = std::size_t{ms->channels} * sizeof(float);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means nothing is left to read. Null data with a byte count is a hole in the
    // stream, which write() turns into silence and which must be dropped like any fragment.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    ms->device->mixer.write(ms->slot, static_cast<const float*>(data),
                            static_cast<std::uint32_t>(bytes / frameBytes), ms->channels);
    pa_stream_drop(s);
  }
  // Drained once after all fragments are in, so the mixer sees the full fill level.
  ms->device->mixer.drain();
}

void Taps::onState(pa_stream* s, void* self) {
  auto* ms = static_cast<MonitorStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    // Released at the sweep, outside this callback.
    ms->dead = true;
    Connection::shared().requestSweep();
  }
}

}  // namespace ostrel::platform::pulse
