#include "platform/runtime.hpp"

#include "platform/pool.hpp"

namespace ostrel::platform {

asio::thread_pool& sharedPool() {
  // Blocking work (a speech-model download, an analyzer's finalisation, a
  // sound server round trip) runs on the pool too, so it has more threads
  // than cores.
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

void postToPool(std::function<void()> work) { asio::post(sharedPool(), std::move(work)); }

SerialQueue::SerialQueue() : impl_(std::make_shared<Impl>()) {}
SerialQueue::~SerialQueue() = default;
SerialQueue::SerialQueue(const SerialQueue&) = default;
SerialQueue& SerialQueue::operator=(const SerialQueue&) = default;

void SerialQueue::post(std::function<void()> work) const { asio::post(impl_->strand, std::move(work)); }

}  // namespace ostrel::platform
