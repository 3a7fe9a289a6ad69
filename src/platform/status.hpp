// Statuses and errors at the platform boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

// A platform call's outcome, like an OSStatus: 0 is success.
using Status = std::int32_t;
inline constexpr Status kNoErr = 0;

// The program's reverse-DNS identifier: error domain, queue labels.
inline constexpr const char* kDomain = "net.ostrel.ear";

// An error a platform operation reports; `description` is the human-readable
// text the system passes on to the parent (a localized description).
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// The outcome of an operation with no value: nothing on success.
using Failure = std::optional<Error>;

}  // namespace ostrel::platform
