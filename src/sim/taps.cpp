/*
 * Keeps tables of taps, aggregate devices that name taps by uid, and IO procedures that belong to
 * a device. The calls that create, destroy, query, start or stop these follow one pattern: take
 * the lock, honour a scripted failure, check that the object exists, change the tables, and
 * journal the outcome. Feeding then runs the blocks of started procedures. Taps and devices draw
 * IDs from one counter and procedures from another, so a first tap, device and procedure get 1, 2
 * and 1.
 */
#include "sim/taps.hpp"

#include <algorithm>

namespace ostrel::platform::sim {

namespace {

std::string id(std::uint64_t v) { return std::to_string(v); }

}  // namespace

void Taps::fail(Call call, Status status) {
  std::lock_guard lock(mutex_);
  if (status == kNoErr) {
    failures_.erase(call);
  } else {
    failures_[call] = status;
  }
}

void Taps::setFormat(const StreamDescription& format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void Taps::setIOProcWithoutID(bool withoutID) {
  std::lock_guard lock(mutex_);
  withoutID_ = withoutID;
}

// A block must not call back into this object, because the mutex is not recursive and the thread
// would deadlock. Blocks run in order of procedure ID.
std::size_t Taps::feed(const AudioBufferRef* buffers, std::size_t count) {
  // The blocks run under the lock, so a device being stopped on another
  // thread waits for the cycle in progress, as a real device does.
  std::lock_guard lock(mutex_);
  std::size_t ran = 0;
  for (auto& [procID, proc] : procs_) {
    // A procedure created with an empty block can be started, but it is skipped here and not
    // counted.
    if (!proc.started || !proc.block) continue;
    proc.block(buffers, count);
    ++ran;
  }
  return ran;
}

std::size_t Taps::feed(const std::vector<AudioBufferRef>& buffers) {
  return feed(buffers.data(), buffers.size());
}

std::size_t Taps::feedSamples(const std::vector<float>& samples) {
  // The size is in bytes: 480 samples make 1920. The buffer only points at the caller's samples,
  // which is enough because the blocks run before this returns.
  const AudioBufferRef one{1, static_cast<std::uint32_t>(samples.size() * sizeof(float)),
                           samples.data()};
  return feed(&one, 1);
}

std::vector<std::string> Taps::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void Taps::clearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

std::vector<TapDescription> Taps::tapDescriptions() const {
  std::lock_guard lock(mutex_);
  return tapDescriptions_;
}

std::vector<AggregateDescription> Taps::aggregateDescriptions() const {
  std::lock_guard lock(mutex_);
  return aggregateDescriptions_;
}

std::size_t Taps::liveTaps() const {
  std::lock_guard lock(mutex_);
  return taps_.size();
}

std::size_t Taps::liveAggregates() const {
  std::lock_guard lock(mutex_);
  return aggregates_.size();
}

std::size_t Taps::liveProcs() const {
  std::lock_guard lock(mutex_);
  return procs_.size();
}

std::size_t Taps::startedProcs() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(procs_.begin(), procs_.end(), [](const auto& p) { return p.second.started; }));
}

// Expects the caller to hold the lock, as do record(), findProc() and setStarted().
Status Taps::scripted(Call call) const {
  auto it = failures_.find(call);
  return it == failures_.end() ? kNoErr : it->second;
}

// Passing the status through lets a caller journal and return in one statement. A startDevice
// scripted to fail with 5 leaves "startDevice 2 1 ! 5".
Status Taps::record(const std::string& entry, Status status) {
  journal_.push_back(status == kNoErr ? entry : entry + " ! " + std::to_string(status));
  return status;
}

// An ID counts only together with its own device, so a procedure named with another device's ID is
// treated as unknown. The pointer must not be used after the lock is released.
Taps::Proc* Taps::findProc(ObjectID device, IOProcID proc) {
  auto it = procs_.find(proc);
  return it == procs_.end() || it->second.device != device ? nullptr : &it->second;
}

Status Taps::createProcessTap(const TapDescription& description, ObjectID& tap) {
  std::lock_guard lock(mutex_);
  // Noted before the failure check, so descriptions of failed attempts are listed too.
  tapDescriptions_.push_back(description);
  if (Status s = scripted(Call::createProcessTap)) return record("createProcessTap", s);
  tap = nextObject_++;
  taps_[tap] = description.uuid;
  return record("createProcessTap = " + id(tap), kNoErr);
}

Status Taps::destroyProcessTap(ObjectID tap) {
  std::lock_guard lock(mutex_);
  const std::string entry = "destroyProcessTap " + id(tap);
  if (Status s = scripted(Call::destroyProcessTap)) return record(entry, s);
  // Nothing erased means the tap never existed or is already gone, so a second destroy reports
  // kBadObject. Devices built on the tap stay.
  if (taps_.erase(tap) == 0) return record(entry, kBadObject);
  return record(entry, kNoErr);
}

Status Taps::tapFormat(ObjectID tap, StreamDescription& format) {
  std::lock_guard lock(mutex_);
  const std::string entry = "tapFormat " + id(tap);
  if (Status s = scripted(Call::tapFormat)) return record(entry, s);
  if (!taps_.count(tap)) return record(entry, kBadObject);
  // One format serves all taps, and the caller's variable is written only on success.
  format = format_;
  return record(entry, kNoErr);
}

Status Taps::createAggregateDevice(const AggregateDescription& description, ObjectID& device) {
  std::lock_guard lock(mutex_);
  aggregateDescriptions_.push_back(description);
  const std::string entry = "createAggregateDevice";
  if (Status s = scripted(Call::createAggregateDevice)) return record(entry, s);
  // A device can only take in taps that exist.
  for (const SubTap& sub : description.taps) {
    // Matches against the uuids of live taps, so a tap must be created before the device that
    // names it and still exist. The check precedes the ID assignment, so a refused device uses up
    // no ID. An empty tap list passes.
    const bool known = std::any_of(taps_.begin(), taps_.end(),
                                   [&](const auto& t) { return t.second == sub.uid; });
    if (!known) return record(entry, kBadObject);
  }
  device = nextObject_++;
  aggregates_[device] = description;
  return record(entry + " = " + id(device), kNoErr);
}

Status Taps::destroyAggregateDevice(ObjectID device) {
  std::lock_guard lock(mutex_);
  const std::string entry = "destroyAggregateDevice " + id(device);
  if (Status s = scripted(Call::destroyAggregateDevice)) return record(entry, s);
  if (aggregates_.erase(device) == 0) return record(entry, kBadObject);
  // The listener and the procedures must go too, or they would outlive the device in the tables
  // and liveProcs() would still count them. Destroying one of those procedures afterwards reports
  // kBadObject.
  faultListeners_.erase(device);
  // Its procedures go with it.
  std::erase_if(procs_, [&](const auto& p) { return p.second.device == device; });
  return record(entry, kNoErr);
}

Status Taps::createIOProc(ObjectID device, IOBlock block, IOProcID& proc) {
  std::lock_guard lock(mutex_);
  const std::string entry = "createIOProc " + id(device);
  if (Status s = scripted(Call::createIOProc)) return record(entry, s);
  if (!aggregates_.count(device)) return record(entry, kBadObject);
  // Reports success but stores nothing and drops the block. Real IDs start at 1, so 0 never
  // matches a procedure and starting it yields kBadObject.
  if (withoutID_) {
    proc = 0;
  } else {
    proc = nextProc_++;
    procs_[proc] = Proc{device, std::move(block), false};
  }
  return record(entry + " = " + id(proc), kNoErr);
}

Status Taps::destroyIOProc(ObjectID device, IOProcID proc) {
  std::lock_guard lock(mutex_);
  const std::string entry = "destroyIOProc " + id(device) + " " + id(proc);
  if (Status s = scripted(Call::destroyIOProc)) return record(entry, s);
  if (!findProc(device, proc)) return record(entry, kBadObject);
  // A started procedure can be destroyed without being stopped first.
  procs_.erase(proc);
  return record(entry, kNoErr);
}

Status Taps::startDevice(ObjectID device, IOProcID proc) {
  std::lock_guard lock(mutex_);
  return setStarted(Call::startDevice, "startDevice ", device, proc, true);
}

// Shares its lock with feed(), so once this returns no block of the procedure is still running on
// another thread, and later cycles skip it.
Status Taps::stopDevice(ObjectID device, IOProcID proc) {
  std::lock_guard lock(mutex_);
  return setStarted(Call::stopDevice, "stopDevice ", device, proc, false);
}

// Each device has at most one listener: a new one replaces the old and an empty one removes it.
// Scripted failures do not apply here.
Status Taps::setDeviceFaultListener(ObjectID device, DeviceFaultListener listener) {
  // Not journaled: it is no step of the capture's start or stop.
  std::lock_guard lock(mutex_);
  if (!aggregates_.count(device)) return kBadObject;
  if (listener) {
    faultListeners_[device] = std::move(listener);
  } else {
    faultListeners_.erase(device);
  }
  return kNoErr;
}

std::size_t Taps::refuseStream(Status status) {
  std::vector<DeviceFaultListener> told;
  {
    // Listeners are copied under the lock and called after it is released, so one may call
    // stopDevice() or other methods here without deadlock. A listener removed in between can still
    // be called once.
    std::lock_guard lock(mutex_);
    for (const auto& [procID, proc] : procs_) {
      auto it = faultListeners_.find(proc.device);
      if (proc.started && it != faultListeners_.end()) told.push_back(it->second);
    }
  }
  // Outside the lock, as a platform thread would call it.
  for (const auto& listener : told) listener(status);
  return told.size();
}

Status Taps::setStarted(Call call, const char* name, ObjectID device, IOProcID proc, bool started) {
  const std::string entry = name + id(device) + " " + id(proc);
  if (Status s = scripted(call)) return record(entry, s);
  Proc* p = findProc(device, proc);
  if (!p) return record(entry, kBadObject);
  // Sets the flag whatever it was before, so starting a started procedure or stopping a stopped
  // one also succeeds and is journaled.
  p->started = started;
  return record(entry, kNoErr);
}

}  // namespace ostrel::platform::sim
