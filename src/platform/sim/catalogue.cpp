/*
 * Answers process queries from a scripted list of objects. set(), add(), remove() and update()
 * edit that list, while script() installs the statuses and size limits that the two list calls
 * obey. One mutex guards all of it, so each call sees a consistent state, but the list may change
 * between asking for its size and reading it.
 */
#include "platform/sim/catalogue.hpp"

#include <algorithm>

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

// Replaces every object with the same ID; an unknown ID changes nothing and is not added.
void Catalogue::update(Object object) {
  std::lock_guard lock(mutex_);
  for (auto& o : objects_)
    if (o.id == object.id) o = object;
}

void Catalogue::script(ListScript list) {
  std::lock_guard lock(mutex_);
  list_ = list;
}

std::uint64_t Catalogue::listReads() const {
  std::lock_guard lock(mutex_);
  return listReads_;
}

Status Catalogue::processObjectListSize(std::uint32_t& byteSize) {
  Status status = kNoErr;
  {
    std::lock_guard lock(mutex_);
    // Counted before the status is looked at, so failed reads count too.
    ++listReads_;
    status = list_.sizeStatus;
    // On failure byteSize stays untouched. A scripted size wins over the true one, so the two list
    // calls can disagree.
    if (status == kNoErr)
      byteSize = list_.reportedSize.value_or(static_cast<std::uint32_t>(objects_.size() * sizeof(ObjectID)));
  }
  return status;
}

Status Catalogue::processObjectList(std::uint32_t& byteSize, ObjectID* ids) {
  std::lock_guard lock(mutex_);
  if (list_.listStatus != kNoErr) return list_.listStatus;
  // Whole IDs only, never more than the caller's buffer holds.
  std::size_t count = std::min<std::size_t>(byteSize / sizeof(ObjectID), objects_.size());
  if (list_.writeLimit) count = std::min<std::size_t>(count, *list_.writeLimit / sizeof(ObjectID));
  for (std::size_t i = 0; i < count; ++i) ids[i] = objects_[i].id;
  // Reports what was really written: with three objects and room for two IDs, two are copied and
  // byteSize covers two.
  byteSize = static_cast<std::uint32_t>(count * sizeof(ObjectID));
  return kNoErr;
}

// Shared lookup behind the per-object queries: the member pointers choose which status and value
// to read. An unknown ID gives kBadObject, and out is written only when the object's own status is
// kNoErr.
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
