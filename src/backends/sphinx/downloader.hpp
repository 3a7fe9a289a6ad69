// Fetches one model archive over HTTP(S) into a file with libcurl, counting
// bytes for progress and hashing them on the way. Blocks the calling thread
// (a pool thread running an installation request) until the transfer ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/status.hpp"

namespace ostrel::platform::sphinx {

struct DownloadLimits {
  // A server that does not accept the connection within this time fails it.
  std::chrono::seconds connectTimeout{20};
  // A transfer slower than `lowSpeedBytesPerSecond` for `stallTime` fails:
  // a stalled server ends in an error instead of hanging the session start.
  std::chrono::seconds stallTime{30};
  long lowSpeedBytesPerSecond = 100;
};

// Writes exactly `expectedSize` bytes of `url` to `file` (created or
// truncated) and checks them against `sha256` (lower-case hex). Any other
// length, an HTTP error status, a stall or a wrong digest fails with a
// sentence for the user; `file` may then hold a partial body, which the
// caller removes. `onBytes` gets the running count of bytes received. Once
// `cancelled` (when given) turns true the transfer is aborted within about a
// second, however slow the server, and fails with kDownloadCancelled.
Failure download(const std::string& url, const std::filesystem::path& file,
                 std::uint64_t expectedSize, const std::string& sha256,
                 const DownloadLimits& limits, const std::function<void(std::uint64_t)>& onBytes,
                 const std::atomic<bool>* cancelled = nullptr);

constexpr std::int64_t kDownloadCancelled = 2004;

}  // namespace ostrel::platform::sphinx
