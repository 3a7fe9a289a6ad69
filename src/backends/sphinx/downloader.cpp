/*
 * Streams one HTTP(S) body to disk through libcurl, checking it as it arrives and judging the
 * outcome once at the end. download() configures a handle and blocks in curl_easy_perform, which
 * calls back into writeBody for data and checkCancelled for progress, both on the same thread. The
 * callbacks cannot return an Error, so they share a Transfer with download() and leave flags in
 * it. After the transfer, download() turns those flags, curl's result code, the byte count and the
 * digest into one Failure, with the most specific cause tested first.
 */
#include "backends/sphinx/downloader.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "backends/sphinx/sha256.hpp"

namespace ostrel::platform::sphinx {

namespace {

// Error codes of our own failures; curl's own codes are passed on as they are.
constexpr std::int64_t kHttpStatusBase = 1000;  // + the HTTP status
// HTTP statuses have three digits, so kHttpStatusBase sums stay within 1000 to 1999 and cannot
// collide with these codes; a 404 becomes 1404.
constexpr std::int64_t kLengthMismatch = 2001;
constexpr std::int64_t kDigestMismatch = 2002;
constexpr std::int64_t kFileError = 2003;

// State of one transfer, living on download()'s stack. The pointers are borrowed, and out and
// onBytes must be set before the transfer starts because writeBody dereferences them unchecked; a
// null cancelled means the transfer cannot be cancelled.
struct Transfer {
  std::FILE* out = nullptr;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool tooLong = false;
  bool writeFailed = false;
  Sha256 hash;
  const std::function<void(std::uint64_t)>* onBytes = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
};

// libcurl calls it about once a second even while nothing arrives (and more
// often while data flows); non-zero aborts the transfer.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.cancelled && t.cancelled->load() ? 1 : 0;
}

// Any return value other than the byte count makes curl stop with a general write error, so the
// flag set beforehand keeps the real reason. The length is tested before writing: with 1000 bytes
// expected and 900 received, a chunk of 200 is refused whole. The hash and the count advance only
// after a full write, so both describe the same bytes.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (t.received + bytes > t.expected) {
    t.tooLong = true;
    return 0;  // aborts the transfer
  }
  if (std::fwrite(data, 1, bytes, t.out) != bytes) {
    t.writeFailed = true;
    return 0;
  }
  t.hash.update(data, bytes);
  t.received += bytes;
  // An empty callback is allowed and skipped.
  if (*t.onBytes) (*t.onBytes)(t.received);
  return bytes;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error error(std::int64_t code, std::string description) {
  return Error{kDomain, code, std::move(description)};
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void configure(CURL* curl, const std::string& url, const DownloadLimits& limits, Transfer& t,
               char* errorText) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(limits.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(limits.stallTime.count()));
  // Lets curl refuse an oversized body from its announced length, before any of it arrives;
  // writeBody's own check covers servers that announce none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.expected));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default, and without this checkCancelled would not run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace

Failure download(const std::string& url, const std::filesystem::path& file,
                 std::uint64_t expectedSize, const std::string& sha256,
                 const DownloadLimits& limits, const std::function<void(std::uint64_t)>& onBytes,
                 const std::atomic<bool>* cancelled) {
  initCurlOnce();
  // Tested before fopen, whose "wb" mode would already have truncated an existing file.
  if (cancelled && cancelled->load()) return error(kDownloadCancelled, "The download was cancelled");
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wb"));
  if (!out) return error(kFileError, "Could not create the file " + file.string());
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return error(CURLE_FAILED_INIT, "The download could not be set up");

  Transfer t;
  t.out = out.get();
  t.expected = expectedSize;
  t.onBytes = &onBytes;
  t.cancelled = cancelled;
  char errorText[CURL_ERROR_SIZE] = "";
  configure(curl.get(), url, limits, t, errorText);
  const CURLcode rc = curl_easy_perform(curl.get());
  // Buffered bytes may reach the disk only here, so a full disk can first show now. FileCloser
  // discards fclose's result, which makes this the place to catch it.
  const bool flushed = std::fflush(out.get()) == 0 && !std::ferror(out.get());

  if (rc == CURLE_ABORTED_BY_CALLBACK) return error(kDownloadCancelled, "The download was cancelled");

  long http = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &http);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    return error(kHttpStatusBase + http,
                 "The server answered HTTP " + std::to_string(http) + " for " + url);
  }
  // Must come before the general rc test: after writeBody refuses a chunk, rc says only that
  // writing failed.
  if (t.tooLong || rc == CURLE_FILESIZE_EXCEEDED) {
    return error(kLengthMismatch, "The server sent more than the expected " +
                                      std::to_string(expectedSize) + " bytes for " + url);
  }
  if (t.writeFailed || !flushed) return error(kFileError, "Could not write " + file.string());
  if (rc != CURLE_OK) {
    std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
    return error(rc, "The download of " + url + " failed: " + why);
  }
  // A body without an announced length can end early and still count as success for curl, so the
  // count decides.
  if (t.received != expectedSize) {
    return error(kLengthMismatch, "The download of " + url + " ended after " +
                                      std::to_string(t.received) + " of " +
                                      std::to_string(expectedSize) + " bytes");
  }
  // Compared character by character, so the case of the hex digits matters.
  if (t.hash.hexDigest() != sha256) {
    return error(kDigestMismatch, "The downloaded file from " + url +
                                      " is damaged: its checksum does not match");
  }
  return std::nullopt;
}

}  // namespace ostrel::platform::sphinx
