/*
 * Plays back scripted answers to the catalogue queries. A list read takes two calls, size and then
 * IDs, each under its own lock, so the objects may change in between and the second call fits its
 * answer to the buffer it is given. The four per-object queries share answer(). Held size queries
 * and waitForListReads() sleep on one condition variable, so every wake-up goes to all waiters.
 */
#include "sim/catalogue.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel::platform::sim {

void Catalogue::set(std::vector<Object> objects) {
  std::lock_guard lock(mutex_);
  objects_ = std::move(objects);
}

void Catalogue::add(Object object) {
  std::lock_guard lock(mutex_);
  objects_.push_back(std::move(object));
}

void Catalogue::remove(ObjectID id) {
  std::lock_guard lock(mutex_);
  std::erase_if(objects_, [id](const Object& o) { return o.id == id; });
}

void Catalogue::update(Object object) {
  std::lock_guard lock(mutex_);
  // Copied, not moved: each entry with this ID is replaced. An unknown ID changes nothing.
  for (auto& o : objects_)
    if (o.id == object.id) o = object;
}

void Catalogue::script(ListScript list) {
  {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }
  readsChanged_.notify_all();  // held reads look again
}

std::uint64_t Catalogue::listReads() const {
  std::lock_guard lock(mutex_);
  return listReads_;
}

bool Catalogue::waitForListReads(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return readsChanged_.wait_for(lock, limit, [&] { return listReads_ >= count; });
}

Status Catalogue::processObjectListSize(std::uint32_t& byteSize) {
  Status status = kNoErr;
  {
    std::unique_lock lock(mutex_);
    // The number stays with this read while it waits. With `holdAfter` 2, reads 1 and 2 pass and
    // read 3 waits until a script drops `hold` or raises `holdAfter` to 3. A new script does not
    // reset the count.
    const std::uint64_t number = ++listReads_;
    // Announced before this read itself waits, or a test waiting for the held read would not be
    // woken by it.
    readsChanged_.notify_all();
    readsChanged_.wait(lock, [&] { return !list_.hold || number <= list_.holdAfter; });
    // Looked up after the wait, so a held read answers by the script that released it.
    if (list_.throwText) throw std::runtime_error(*list_.throwText);
    status = list_.sizeStatus;
    if (status == kNoErr)
      byteSize = list_.reportedSize.value_or(static_cast<std::uint32_t>(objects_.size() * sizeof(ObjectID)));
  }
  return status;
}

Status Catalogue::processObjectList(std::uint32_t& byteSize, ObjectID* ids) {
  std::lock_guard lock(mutex_);
  // On a scripted failure neither `byteSize` nor `ids` is touched.
  if (list_.listStatus != kNoErr) return list_.listStatus;
  // Whole IDs only, never more than the caller's buffer holds.
  std::size_t count = std::min<std::size_t>(byteSize / sizeof(ObjectID), objects_.size());
  // With five objects, a 20-byte buffer and a limit of 10, 10 / 4 gives two IDs, and `byteSize`
  // comes back as 8.
  if (list_.writeLimit) count = std::min<std::size_t>(count, *list_.writeLimit / sizeof(ObjectID));
  for (std::size_t i = 0; i < count; ++i) ids[i] = objects_[i].id;
  byteSize = static_cast<std::uint32_t>(count * sizeof(ObjectID));
  return kNoErr;
}

// The member pointers pick which status and value of the object to read. `out` keeps its old value
// unless the status is kNoErr, and the first object with the ID answers.
template <typename Value, typename Field>
Status Catalogue::answer(ObjectID object, Status Object::*status, Field field, Value& out) const {
  std::lock_guard lock(mutex_);
  const Object* o = nullptr;
  for (const auto& candidate : objects_)
    if (candidate.id == object) {
      o = &candidate;
      break;
    }
  if (!o) return kBadObject;
  if (o->*status == kNoErr) out = o->*field;
  return o->*status;
}

Status Catalogue::processPID(ObjectID object, std::int32_t& pid) {
  return answer(object, &Object::pidStatus, &Object::pid, pid);
}

Status Catalogue::processBundleID(ObjectID object, std::optional<std::string>& bundle) {
  return answer(object, &Object::bundleStatus, &Object::bundle, bundle);
}

Status Catalogue::processIsRunningInput(ObjectID object, std::uint32_t& running) {
  return answer(object, &Object::inputStatus, &Object::input, running);
}

Status Catalogue::processIsRunningOutput(ObjectID object, std::uint32_t& running) {
  return answer(object, &Object::outputStatus, &Object::output, running);
}

}  // namespace ostrel::platform::sim
