// The catalogue of processes the audio system knows, read afresh on every
// call, and the resolution of a requested application to the process objects
// to tap. No instances and no stored state: every operation is callable from
// any thread, and concurrent calls are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processes/audio_process.hpp"

namespace ostrel::platform {
class RunningApplications;
struct Platform;
}

namespace ostrel {

class Processes {
 public:
  Processes() = delete;

  // The current catalogue: processes running input first, then processes
  // running output, then by name (code points of the NFC forms); ties keep the
  // system's order. Empty when the system's object list cannot be read.
  static std::vector<AudioProcess> list(platform::Platform& platform);

  // The first three dot-separated pieces of `bundle` when it has four or more
  // (empty pieces dropped), else `bundle` itself, unchanged.
  static std::string rootBundle(const std::string& bundle);

  // The process objects to tap for a requested application: the family of the
  // process with pid `matching` when the catalogue has one, else every object
  // whose identifier matches `bundle`. In catalogue order, each at most once.
  static std::vector<std::uint32_t> objectIDs(platform::Platform& platform,
                                              std::optional<std::int32_t> matching,
                                              std::optional<std::string> bundle);

 private:
  static std::string displayName(platform::RunningApplications& apps, std::int32_t pid,
                                 const std::string& bundle);
  // The display name of the running application that owns the root of
  // `bundle`, when that root differs from `bundle`. Asks `apps`, the platform
  // the rest of the read uses, so a read on the pool never mixes two.
  static std::optional<std::string> parentName(platform::RunningApplications& apps, const std::string& bundle);
};

}  // namespace ostrel
