// What the sound server currently has: clients, playback and record streams,
// sinks, sources and the defaults, as the connection learns them from its
// subscription. On top of it, the process objects: one per OS process that
// has clients, with an ID that stays the same while that process lives (also
// across a reconnect) and is never handed out again in this run.
//
// Plain data without libpulse types, so the mapping rules can be tested
// without a server. The connection owns the one instance and guards it with
// its main-loop lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.hpp"

namespace ostrel::platform::pulse {

inline constexpr std::uint32_t kInvalidIndex = 0xffffffffu;  // PA_INVALID_INDEX

struct ClientRec {
  std::uint32_t index = kInvalidIndex;
  std::optional<std::int32_t> pid;
  std::string name;      // application.name
  std::string portalId;  // pipewire.access.portal.app_id
  std::string appId;     // application.id
  std::string binary;    // application.process.binary
};

struct SinkInputRec {
  std::uint32_t index = kInvalidIndex;
  std::uint32_t client = kInvalidIndex;
  std::uint32_t sink = kInvalidIndex;
  bool corked = false;
};

struct SourceOutputRec {
  std::uint32_t index = kInvalidIndex;
  std::uint32_t client = kInvalidIndex;
  std::uint32_t source = kInvalidIndex;
  bool corked = false;
};

// Up to 32 channels, as the server allows; positions as the server numbers them.
struct Layout {
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::vector<int> positions;
};

struct SinkRec {
  std::uint32_t index = kInvalidIndex;
  std::string name;
  std::string monitorSource;  // the name of its monitor source
  Layout layout;
};

struct SourceRec {
  std::uint32_t index = kInvalidIndex;
  std::string name;
  bool monitor = false;  // the monitor of a sink, not a capture device
  Layout layout;
  bool muted = false;  // muted at the server: its streams record silence
};

// One OS process with clients: what the catalogue lists as a process object.
struct ProcessView {
  ObjectID id = 0;
  std::int32_t pid = 0;
  std::optional<std::string> bundle;  // nothing when no client names one
  std::optional<std::string> name;    // the first client's application.name
  bool input = false;                 // an uncorked stream from a capture source
  bool output = false;                // an uncorked playback stream
};

// Reads the start time of a process (ticks since boot), 0 when unknown; a
// different start time under the same pid is a different process.
using StartTimeReader = std::function<std::uint64_t(std::int32_t pid)>;
std::uint64_t procStartTime(std::int32_t pid);

class Model {
 public:
  explicit Model(StartTimeReader startTime = procStartTime);

  // Server state, replaced record by record as updates arrive.
  void putClient(ClientRec c);
  void putSinkInput(SinkInputRec s) { sinkInputs_[s.index] = s; }
  void putSourceOutput(SourceOutputRec s) { sourceOutputs_[s.index] = s; }
  void putSink(SinkRec s) { sinks_[s.index] = std::move(s); }
  void putSource(SourceRec s) { sources_[s.index] = std::move(s); }
  void removeClient(std::uint32_t index) { clients_.erase(index); }
  void removeSinkInput(std::uint32_t index) { sinkInputs_.erase(index); }
  void removeSourceOutput(std::uint32_t index) { sourceOutputs_.erase(index); }
  void removeSink(std::uint32_t index) { sinks_.erase(index); }
  void removeSource(std::uint32_t index) { sources_.erase(index); }
  void setDefaults(std::string sink, std::string source);
  // The server went away: everything but the process IDs is forgotten.
  void clearServer();

  const std::map<std::uint32_t, SinkInputRec>& sinkInputs() const { return sinkInputs_; }
  const SinkRec* sink(std::uint32_t index) const;
  const SinkRec* defaultSink() const;
  const SourceRec* source(std::uint32_t index) const;
  const SourceRec* sourceNamed(const std::string& name) const;
  // The default source when it is a capture device; a monitor is no microphone.
  const SourceRec* defaultMicrophone() const;
  const ClientRec* client(std::uint32_t index) const;

  // Process objects, ordered by ID (the order they first appeared in).
  std::vector<ProcessView> processes() const;
  std::optional<ProcessView> process(ObjectID id) const;
  std::optional<ProcessView> processOfPid(std::int32_t pid) const;
  // The process object a client belongs to; 0 when it has no pid.
  ObjectID objectOfClient(std::uint32_t client) const;

  // IDs for every other object this backend hands out (taps, devices), from
  // the same sequence, so no two objects ever share an ID.
  ObjectID newObjectID() { return nextID_++; }

 private:
  struct ProcessRec {
    ObjectID id = 0;
    std::uint64_t startTime = 0;
  };

  ProcessView view(std::int32_t pid, ObjectID id) const;
  bool hasClients(std::int32_t pid) const;
  void forgetDeadProcesses();

  StartTimeReader startTime_;
  std::map<std::uint32_t, ClientRec> clients_;
  std::map<std::uint32_t, SinkInputRec> sinkInputs_;
  std::map<std::uint32_t, SourceOutputRec> sourceOutputs_;
  std::map<std::uint32_t, SinkRec> sinks_;
  std::map<std::uint32_t, SourceRec> sources_;
  std::string defaultSink_;
  std::string defaultSource_;
  std::map<std::int32_t, ProcessRec> pids_;  // kept while the process lives
  ObjectID nextID_ = 1;
};

}  // namespace ostrel::platform::pulse
