/*
 * Keeps the server's records in maps by index and derives process objects from them on demand.
 * putClient() ties a pid to an ID in pids_, and view() gathers the clients of that pid and their
 * streams into one ProcessView. The pids_ entries outlive the client records, so lookups by ID or
 * pid also check that a client is present. Lookups return pointers into the maps, valid until that
 * record is removed or the server state is cleared.
 */
#include "backends/pulse/model.hpp"

#include <fstream>
#include <set>
#include <sstream>

namespace ostrel::platform::pulse {

std::uint64_t procStartTime(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name in parentheses may hold spaces and parentheses itself;
  // the fields after the last ')' are fixed: state is field 3, start time 22.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The first word read is field 3, so the loop ends with field 22 left in `field`; a line that is
  // too short gives 0.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

Model::Model(StartTimeReader startTime) : startTime_(std::move(startTime)) {}

void Model::putClient(ClientRec c) {
  if (c.pid) {
    const std::uint64_t started = startTime_(*c.pid);
    auto it = pids_.find(*c.pid);
    // Say pid 70 has ID 5 and start time 900. Another client of pid 70 with start time 900 keeps
    // ID 5; one with start time 1500 gets the next unused ID.
    if (it == pids_.end() || it->second.startTime != started) {
      // A new process, or a new one under a reused pid: a fresh ID.
      forgetDeadProcesses();
      pids_[*c.pid] = ProcessRec{nextID_++, started};
    }
  }
  clients_[c.index] = std::move(c);
}

// Called only when a process gets a new ID, which keeps pids_ from growing with every process ever
// seen. An entry without clients stays while its start time still matches, so a process that
// connects again finds its old ID.
void Model::forgetDeadProcesses() {
  std::set<std::int32_t> withClients;
  for (const auto& [index, c] : clients_) {
    if (c.pid) withClients.insert(*c.pid);
  }
  for (auto it = pids_.begin(); it != pids_.end();) {
    const bool gone = !withClients.count(it->first) && startTime_(it->first) != it->second.startTime;
    it = gone ? pids_.erase(it) : std::next(it);
  }
}

void Model::setDefaults(std::string sink, std::string source) {
  defaultSink_ = std::move(sink);
  defaultSource_ = std::move(source);
}

// pids_ and nextID_ are left alone: clients that come back after a reconnect map to the same
// objects, and no ID is given out twice.
void Model::clearServer() {
  clients_.clear();
  sinkInputs_.clear();
  sourceOutputs_.clear();
  sinks_.clear();
  sources_.clear();
  defaultSink_.clear();
  defaultSource_.clear();
}

const SinkRec* Model::sink(std::uint32_t index) const {
  auto it = sinks_.find(index);
  return it == sinks_.end() ? nullptr : &it->second;
}

const SinkRec* Model::defaultSink() const {
  for (const auto& [index, s] : sinks_) {
    if (s.name == defaultSink_) return &s;
  }
  return nullptr;
}

const SourceRec* Model::source(std::uint32_t index) const {
  auto it = sources_.find(index);
  return it == sources_.end() ? nullptr : &it->second;
}

const SourceRec* Model::sourceNamed(const std::string& name) const {
  for (const auto& [index, s] : sources_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const SourceRec* Model::defaultMicrophone() const {
  for (const auto& [index, s] : sources_) {
    // The search ends at the default's name: when that is a monitor the answer is null, not some
    // other capture device.
    if (s.name == defaultSource_) return s.monitor ? nullptr : &s;
  }
  return nullptr;
}

const ClientRec* Model::client(std::uint32_t index) const {
  auto it = clients_.find(index);
  return it == clients_.end() ? nullptr : &it->second;
}

ObjectID Model::objectOfClient(std::uint32_t index) const {
  const ClientRec* c = client(index);
  if (!c || !c->pid) return 0;
  auto it = pids_.find(*c->pid);
  return it == pids_.end() ? 0 : it->second.id;
}

ProcessView Model::view(std::int32_t pid, ObjectID id) const {
  ProcessView v;
  v.id = id;
  v.pid = pid;
  std::set<std::uint32_t> own;
  const std::string* portal = nullptr;
  const std::string* appId = nullptr;
  const std::string* binary = nullptr;
  for (const auto& [index, c] : clients_) {
    // A client without a pid holds an empty optional, which equals no pid, so it is skipped here
    // too.
    if (c.pid != pid) continue;
    own.insert(index);
    if (!v.name && !c.name.empty()) v.name = c.name;
    if (!portal && !c.portalId.empty()) portal = &c.portalId;
    if (!appId && !c.appId.empty()) appId = &c.appId;
    if (!binary && !c.binary.empty()) binary = &c.binary;
  }
  // The kind of name decides before the order of clients: if client 3 has only a binary and client
  // 7 a portal ID, the portal ID wins. Within one kind the lowest client index wins.
  if (portal) {
    v.bundle = *portal;
  } else if (appId) {
    v.bundle = *appId;
  } else if (binary) {
    v.bundle = *binary;
  }
  for (const auto& [index, s] : sinkInputs_) {
    if (!s.corked && own.count(s.client)) v.output = true;
  }
  for (const auto& [index, s] : sourceOutputs_) {
    if (s.corked || !own.count(s.client)) continue;
    // A stream on no source at all monitors another stream (pipewire-pulse
    // shows a monitor stream so). One whose source is not known yet counts
    // as recording: the source list always arrives before long, and a
    // monitor is the rarer case.
    if (s.source == kInvalidIndex) continue;
    const SourceRec* src = source(s.source);
    if (!src || !src->monitor) v.input = true;
  }
  return v;
}

std::vector<ProcessView> Model::processes() const {
  // Keyed by ID, so a process with several clients is listed once and the result comes out in ID
  // order.
  std::map<ObjectID, std::int32_t> live;
  for (const auto& [index, c] : clients_) {
    if (!c.pid) continue;
    auto it = pids_.find(*c.pid);
    if (it != pids_.end()) live[it->second.id] = *c.pid;
  }
  std::vector<ProcessView> out;
  out.reserve(live.size());
  for (const auto& [id, pid] : live) out.push_back(view(pid, id));
  return out;
}

bool Model::hasClients(std::int32_t pid) const {
  for (const auto& [index, c] : clients_) {
    if (c.pid == pid) return true;
  }
  return false;
}

std::optional<ProcessView> Model::process(ObjectID id) const {
  for (const auto& [pid, rec] : pids_) {
    // A known process whose clients are all gone gives nothing, though its ID is still reserved
    // for its return.
    if (rec.id == id) return hasClients(pid) ? std::optional(view(pid, id)) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProcessView> Model::processOfPid(std::int32_t pid) const {
  auto it = pids_.find(pid);
  if (it == pids_.end() || !hasClients(pid)) return std::nullopt;
  return view(pid, it->second.id);
}

}  // namespace ostrel::platform::pulse
