/*
 * Reports the sound server's processes through status codes and out-parameters, read from the
 * connection's model under its lock. A caller takes the list's size, then the list, then asks
 * about single ids. The lock is released between calls, so the model may have changed by the next
 * one.
 */
#include "backends/pulse/audio.hpp"

#include <algorithm>

#include "backends/pulse/connection.hpp"

namespace ostrel::platform::pulse {

Status Audio::processObjectListSize(std::uint32_t& byteSize) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (Status s = conn.ensureReady(); s != kNoErr) return s;
  byteSize = static_cast<std::uint32_t>(conn.model().processes().size() * sizeof(ObjectID));
  return kNoErr;
}

Status Audio::processObjectList(std::uint32_t& byteSize, ObjectID* ids) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (Status s = conn.ensureReady(); s != kNoErr) return s;
  const auto processes = conn.model().processes();
  // The list may have changed since its size was read: never write past the
  // caller's buffer, and say how much was written.
  const std::size_t n = std::min<std::size_t>(byteSize / sizeof(ObjectID), processes.size());
  // The division rounds down: room for two and a half ids gets two, and a third process is left
  // out with kNoErr.
  for (std::size_t i = 0; i < n; ++i) ids[i] = processes[i].id;
  byteSize = static_cast<std::uint32_t>(n * sizeof(ObjectID));
  return kNoErr;
}

// Unlike the list calls, this does not call ensureReady: an id the model lacks gives kBadObject.
// `read` runs under the lock and only for a process found, so otherwise the caller's variable
// keeps its value.
template <class Read>
Status Audio::query(ObjectID object, Read read) {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  const auto process = conn.model().process(object);
  if (!process) return kBadObject;
  read(*process);
  return kNoErr;
}

Status Audio::processPID(ObjectID object, std::int32_t& pid) {
  return query(object, [&](const ProcessView& p) { pid = p.pid; });
}

Status Audio::processBundleID(ObjectID object, std::optional<std::string>& bundle) {
  return query(object, [&](const ProcessView& p) { bundle = p.bundle; });
}

Status Audio::processIsRunningInput(ObjectID object, std::uint32_t& running) {
  return query(object, [&](const ProcessView& p) { running = p.input ? 1 : 0; });
}

Status Audio::processIsRunningOutput(ObjectID object, std::uint32_t& running) {
  return query(object, [&](const ProcessView& p) { running = p.output ? 1 : 0; });
}

}  // namespace ostrel::platform::pulse
