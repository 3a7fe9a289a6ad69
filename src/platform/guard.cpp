#include "platform/guard.hpp"

#include <memory>
#include <mutex>

namespace ostrel::platform {
namespace {

struct Reporter {
  std::mutex mutex;
  std::shared_ptr<const FailureReporter> current;
};

Reporter& reporter() {
  // Never destroyed: pool threads may still report while the process ends.
  static auto* instance = new Reporter();
  return *instance;
}

std::shared_ptr<const FailureReporter> currentReporter() {
  Reporter& r = reporter();
  std::lock_guard lock(r.mutex);
  return r.current;
}

}  // namespace

void setFailureReporter(FailureReporter report) {
  auto next = report ? std::make_shared<const FailureReporter>(std::move(report)) : nullptr;
  Reporter& r = reporter();
  std::lock_guard lock(r.mutex);
  r.current = std::move(next);
}

void reportCurrentException(std::string_view where) noexcept {
  // The report itself may fail (out of memory, a reporter that throws):
  // then it is dropped, the exception still goes no further.
  try {
    std::string message = "unexpected failure";
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    if (auto report = currentReporter()) (*report)(where, message);
  } catch (...) {
  }
}

}  // namespace ostrel::platform
