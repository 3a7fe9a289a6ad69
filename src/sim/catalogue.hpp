// Simulated process objects for the audio hardware's catalogue queries.
//
// A test scripts the objects (ID, pid, bundle or none, input/output values)
// and the status each query answers with, and may change them at any time
// from any thread: every call takes the catalogue's lock, so each query sees
// one consistent state. Deterministic: objects are listed in the order they
// were given, and nothing changes unless a test changes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.hpp"

namespace ostrel::platform::sim {

class Catalogue final : public AudioHardware {
 public:
  static constexpr Status kBadObject = 0x216f626a;  // '!obj'

  struct Object {
    ObjectID id = 0;
    std::int32_t pid = 0;
    std::optional<std::string> bundle;  // nothing: the system reports none
    std::uint32_t input = 0;            // running input when non-zero
    std::uint32_t output = 0;           // running output when non-zero
    // What each query of this object answers; kNoErr by default.
    Status pidStatus = kNoErr;
    Status bundleStatus = kNoErr;
    Status inputStatus = kNoErr;
    Status outputStatus = kNoErr;
  };

  // How the object list itself is handed out.
  struct ListScript {
    Status sizeStatus = kNoErr;
    Status listStatus = kNoErr;
    // The size query's answer in bytes instead of four per object.
    std::optional<std::uint32_t> reportedSize;
    // The list query writes at most this many bytes (whole IDs).
    std::optional<std::uint32_t> writeLimit;
    // Size queries after the first `holdAfter` reads wait, once counted,
    // until a script without it comes: a sound server that takes its time.
    bool hold = false;
    std::uint64_t holdAfter = 0;
    // Size queries throw this: a fault below the catalogue that nothing
    // there handles.
    std::optional<std::string> throwText;
  };

  // Scripting, from any thread.
  void set(std::vector<Object> objects);
  void add(Object object);
  // Removes the object with this ID, if there is one.
  void remove(ObjectID id);
  // Replaces the object with the same ID in place, keeping its position.
  void update(Object object);
  void script(ListScript list);

  // Observation: how many times the object list's size was asked for (one per
  // catalogue read).
  std::uint64_t listReads() const;
  // Waits until at least `count` reads have been counted (a held read counts
  // as it starts waiting); false if `limit` passes first.
  bool waitForListReads(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The audio hardware's catalogue queries.
  Status processObjectListSize(std::uint32_t& byteSize) override;
  Status processObjectList(std::uint32_t& byteSize, ObjectID* ids) override;
  Status processPID(ObjectID object, std::int32_t& pid) override;
  Status processBundleID(ObjectID object, std::optional<std::string>& bundle) override;
  Status processIsRunningInput(ObjectID object, std::uint32_t& running) override;
  Status processIsRunningOutput(ObjectID object, std::uint32_t& running) override;

 private:
  // The scripted status of one object's query, and its value on success;
  // kBadObject for an ID the catalogue does not hold.
  template <typename Value, typename Field>
  Status answer(ObjectID object, Status Object::*status, Field field, Value& out) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable readsChanged_;
  std::uint64_t listReads_ = 0;
  std::vector<Object> objects_;
  ListScript list_;
};

}  // namespace ostrel::platform::sim
