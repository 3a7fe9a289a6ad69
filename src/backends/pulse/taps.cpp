#include "backends/pulse/taps.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include "backends/pulse/mixer.hpp"
#include "platform/guard.hpp"
#include "platform/runtime.hpp"

namespace ostrel::platform::pulse {

namespace {
constexpr std::uint32_t kDefaultRate = 48000;
}  // namespace

// One playback stream's record stream, on a connection of its own:
// pipewire-pulse serves only one such stream per client at a steady pace and
// holds the others back for a second or two.
struct Taps::MonitorStream {
  Connection* conn = nullptr;
  Device* device = nullptr;
  // The connection first, so the stream on it goes before it.
  ContextHandle context;
  StreamHandle stream;
  std::uint32_t sinkInput = kInvalidIndex;
  std::uint32_t sink = kInvalidIndex;
  std::string source;  // the sink's monitor
  std::string name;
  Layout layout;
  std::uint8_t channels = 0;
  int slot = -1;
  bool dead = false;
  // The server began recording it: an end after this is the playback stream
  // ending or moving, not a refusal.
  bool recording = false;
};

struct Taps::Device {
  Device(ObjectID tapID, std::uint32_t r)
      : tap(tapID),
        rate(r),
        // A second per stream. A stream counts as paused only after the
        // others have waited a quarter of a second for it: deliveries come in
        // bursts, and treating a late stream as paused would play the two one
        // after the other instead of together.
        mixer(r, r / 4, [this](const float* frames, std::uint32_t n) { deliver(frames, n); }) {}

  // Real-time: on the main-loop thread, from a monitor stream's read callback.
  void deliver(const float* frames, std::uint32_t n) {
    if (!active || !*active) return;
    const std::int64_t span = static_cast<std::int64_t>(double(n) * 1e9 / rate);
    const AudioBufferRef buffer{1, n * 4, frames, captureEnd != 0 ? captureEnd - span : 0};
    (*active)(&buffer, 1);
  }

  ObjectID tap;
  std::uint32_t rate;
  // When the newest frame of the stream read last was captured: the mixer
  // hands out frames up to it.
  std::int64_t captureEnd = 0;
  Mixer mixer;
  std::map<IOProcID, IOBlock> procs;
  IOProcID running = 0;
  const IOBlock* active = nullptr;
  std::map<std::uint32_t, std::unique_ptr<MonitorStream>> streams;  // by playback stream
  std::set<std::pair<std::uint32_t, std::uint32_t>> refused;  // (playback stream, sink)
  DeviceFaultListener faultListener;
};

Taps::Taps(Connection& conn) : conn_(conn) {}

Taps::~Taps() {
  if (!attached_) return;
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  conn.detach(this);
  for (auto& [id, d] : devices_) closeAll(*d);
}

void Taps::attachOnce(Connection& conn) {
  if (!attached_) conn.attach(this);
  attached_ = true;
}

Status Taps::createProcessTap(const TapDescription& description, ObjectID& tap) {
  if (!description.monoMixdown || description.muteBehavior != 0) return kIllegalOperation;
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (Status s = conn.ensureReady(); s != kNoErr) return s;
  Tap t;
  t.uuid = description.uuid;
  t.name = description.name.empty() ? "Ostrel Ear" : description.name;
  t.processes.insert(description.processes.begin(), description.processes.end());
  t.exclusive = description.exclusive;
  t.rate = rateFor(conn.model(), t);
  tap = conn.model().newObjectID();
  taps_.emplace(tap, std::move(t));
  return kNoErr;
}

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
  return tap.processes.count(process) != (tap.exclusive ? 1u : 0u);
}

Status Taps::destroyProcessTap(ObjectID tap) {
  Connection::Lock lock(conn_);
  if (!taps_.erase(tap)) return kBadObject;
  // A device over a destroyed tap hears nothing from now on.
  for (auto& [id, d] : devices_) {
    if (d->tap == tap) closeAll(*d);
  }
  return kNoErr;
}

Status Taps::tapFormat(ObjectID tap, StreamDescription& format) {
  Connection::Lock lock(conn_);
  auto it = taps_.find(tap);
  if (it == taps_.end()) return kBadObject;
  format = StreamDescription::float32(it->second.rate, 1, true);
  return kNoErr;
}

Status Taps::createAggregateDevice(const AggregateDescription& description, ObjectID& device) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  for (const SubTap& sub : description.taps) {
    for (const auto& [id, t] : taps_) {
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
  Connection::Lock lock(conn_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  closeAll(*it->second);
  devices_.erase(it);
  return kNoErr;
}

Status Taps::createIOProc(ObjectID device, IOBlock block, IOProcID& proc) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  proc = conn.model().newObjectID();
  it->second->procs.emplace(proc, std::move(block));
  return kNoErr;
}

Status Taps::destroyIOProc(ObjectID device, IOProcID proc) {
  Connection::Lock lock(conn_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  Device& d = *it->second;
  if (d.running == proc) closeAll(d);
  return d.procs.erase(proc) ? kNoErr : kBadObject;
}

Status Taps::startDevice(ObjectID device, IOProcID proc) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  Device& d = *it->second;
  auto p = d.procs.find(proc);
  if (p == d.procs.end()) return kBadObject;
  if (d.running != 0 && d.running != proc) return kIllegalOperation;
  if (Status s = conn.ensureReady(); s != kNoErr) return s;
  d.running = proc;
  d.active = &p->second;
  reconcile(d);
  return kNoErr;
}

Status Taps::stopDevice(ObjectID device, IOProcID proc) {
  Connection::Lock lock(conn_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  Device& d = *it->second;
  if (d.running != proc) return kNoErr;
  // What the streams have already received, and what the mixer still holds
  // back waiting for a late stream, is the end of the tap's audio.
  for (auto& [index, ms] : d.streams) {
    if (ms->stream) readPending(*ms);
  }
  d.mixer.flush();
  closeAll(d);
  return kNoErr;
}

Status Taps::setDeviceFaultListener(ObjectID device, DeviceFaultListener listener) {
  Connection::Lock lock(conn_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return kBadObject;
  it->second->faultListener = std::move(listener);
  return kNoErr;
}

void Taps::close(Device& d, MonitorStream& ms) {
  ms.stream.reset();
  ms.context.reset();
  d.mixer.remove(ms.slot);
}

void Taps::closeAll(Device& d) {
  for (auto& [index, ms] : d.streams) close(d, *ms);
  d.streams.clear();
  d.refused.clear();
  d.running = 0;
  d.active = nullptr;
}

void Taps::sweep() {
  guarded("tap", [&] {
    for (auto& [id, d] : devices_) {
      if (d->running) reconcile(*d);
    }
  });
}

void Taps::reconcile(Device& d) {
  Connection& conn = conn_;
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
    // A stream that moves to another sink keeps its record stream while the
    // server keeps it (pipewire-pulse follows the stream itself); PulseAudio
    // ends it, and it is opened again on the new sink's monitor.
    const bool keep = !ms.dead && w != wanted.end();
    if (keep) {
      ++it;
      continue;
    }
    // A stream that ended on its own while still wanted on the same sink was
    // refused by the server: do not retry it until its playback stream moves.
    if (ms.dead && w != wanted.end() && w->second->index == ms.sink) {
      d.refused.emplace(it->first, ms.sink);
      // Only a stream the server never recorded was refused. One that ends
      // after recording is usually an app's playback ending, whose removal
      // the catalogue has not seen yet: no fault to tell. Told on the pool:
      // the listener must not run on the main-loop thread with the
      // connection's lock held.
      if (!ms.recording && d.faultListener) postToPool(guard("tap", [listener = d.faultListener] { listener(kStreamFailed); }));
    }
    close(d, ms);
    it = d.streams.erase(it);
  }
  std::erase_if(d.refused, [&](const auto& r) {
    auto w = wanted.find(r.first);
    return w == wanted.end() || w->second->index != r.second;
  });
  for (const auto& [index, sink] : wanted) {
    if (!d.streams.count(index) && !d.refused.count({index, sink->index})) open(d, index, *sink);
  }
}

void Taps::open(Device& d, std::uint32_t sinkInput, const SinkRec& sink) {
  auto tap = taps_.find(d.tap);
  auto ms = std::make_unique<MonitorStream>();
  ms->conn = &conn_;
  ms->device = &d;
  ms->sinkInput = sinkInput;
  ms->sink = sink.index;
  ms->source = sink.monitorSource;
  ms->name = tap != taps_.end() ? tap->second.name : "Ostrel Ear";
  ms->layout = sink.layout;
  // The channels stay as the sink has them; the mixer averages them.
  ms->channels = std::clamp<std::uint8_t>(sink.layout.channels, 1, PA_CHANNELS_MAX);
  ms->context = conn_.newSideContext(&Taps::onContextState, ms.get());
  if (!ms->context) return;
  ms->slot = d.mixer.add();
  d.streams.emplace(sinkInput, std::move(ms));
}

// The stream's own connection is up: the record stream goes onto it.
bool Taps::connectStream(MonitorStream& ms) {
  Connection& conn = *ms.conn;
  // The server resamples to the tap's rate.
  ms.stream = conn.newRecordStream(ms.name, ms.device->rate, ms.channels, ms.layout, ms.context.get());
  if (!ms.stream) return false;
  pa_stream_set_monitor_stream(ms.stream.get(), ms.sinkInput);
  pa_stream_set_state_callback(ms.stream.get(), &Taps::onState, &ms);
  pa_stream_set_read_callback(ms.stream.get(), &Taps::onRead, &ms);
  // Small fragments: the tap lags the app by little more than its own buffer.
  return Connection::connectRecord(ms.stream.get(), ms.source, 10000);
}

void Taps::onContextState(pa_context* c, void* self) {
  guarded("tap", [&] {
    auto* ms = static_cast<MonitorStream*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY && !ms->stream) {
      if (!connectStream(*ms)) markDead(*ms);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      markDead(*ms);
    }
  });
}

// Released at the next sweep, outside any callback of the stream.
void Taps::markDead(MonitorStream& ms) {
  ms.dead = true;
  ms.conn->requestSweep();
}

// Real-time: copies what the stream holds into the mixer.
void Taps::readPending(MonitorStream& ms) {
  const std::size_t frameBytes = std::size_t{ms.channels} * sizeof(float);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(ms.stream.get(), &data, &bytes) < 0 || bytes == 0) break;
    ms.device->mixer.write(ms.slot, static_cast<const float*>(data),
                           static_cast<std::uint32_t>(bytes / frameBytes), ms.channels);
    pa_stream_drop(ms.stream.get());
  }
  ms.device->captureEnd = Connection::captureEnd(ms.stream.get());
}

// Real-time: copies into the mixer, which hands the sum to the IO procedure.
void Taps::onRead(pa_stream*, std::size_t, void* self) {
  guarded("tap", [&] {
    auto* ms = static_cast<MonitorStream*>(self);
    readPending(*ms);
    ms->device->mixer.drain();
  });
}

void Taps::onState(pa_stream* s, void* self) {
  guarded("tap", [&] {
    const pa_stream_state_t state = pa_stream_get_state(s);
    auto* ms = static_cast<MonitorStream*>(self);
    if (state == PA_STREAM_READY) ms->recording = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) markDead(*ms);
  });
}

}  // namespace ostrel::platform::pulse
