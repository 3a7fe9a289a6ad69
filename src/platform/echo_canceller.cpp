/*
 * Chains two cancellers into one that owns both and runs them in a fixed order on the same frames.
 */
#include "platform/echo_canceller.hpp"

#include <utility>

namespace ostrel::platform {

namespace {

class Cascade final : public EchoCanceller {
 public:
  Cascade(std::unique_ptr<EchoCanceller> first, std::unique_ptr<EchoCanceller> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void far(const float* frame) override {
    first_->far(frame);
    second_->far(frame);
  }
  void near(float* frame, int delayMs) override {
    // This rewrites the frame in place, so the second stage works on what is left.
    first_->near(frame, delayMs);
    second_->near(frame, delayMs);
  }

 private:
  std::unique_ptr<EchoCanceller> first_, second_;
};

}  // namespace

std::unique_ptr<EchoCanceller> cascade(std::unique_ptr<EchoCanceller> first, std::unique_ptr<EchoCanceller> second) {
  // One missing stage fails the whole chain; the other is destroyed.
  if (!first || !second) return nullptr;
  return std::make_unique<Cascade>(std::move(first), std::move(second));
}

}  // namespace ostrel::platform
