/*
 * Simulates one input device and the engines made from it. deliver() runs the taps of running
 * engines at once on the caller's thread, while capture() queues buffers that reach the tap only
 * when the engine is stopped. Device settings, observers and call records sit in one shared state,
 * and each engine has its own tap and run state. Where locks nest, the order is the engine's
 * `delivery`, its `mutex`, then the device's `mutex`.
 */
#include "sim/input.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace ostrel::platform::sim {

// One engine's tap and run state. `delivery` is held while the tap block
// runs and by every change of the tap, so removeTap waits for a delivery in
// progress; `mutex` guards the fields for short reads.
struct InputDevice::EngineState {
  // Not recursive: a tap block must not install or remove a tap on its own engine, or stop it.
  std::mutex delivery;
  std::mutex mutex;
  InputEngine::TapBlock tap;
  bool running = false;
  std::vector<BufferRef> held;  // captured, not yet delivered
};

// Owned jointly by the device and its engines, so an engine can still use it after the device
// object is gone.
struct InputDevice::Shared {
  mutable std::mutex mutex;
  AudioFormat format;
  std::optional<Error> startError;
  bool muted = false;
  Records records;
  InputEngine::ObserverToken nextToken = 1;
  std::map<InputEngine::ObserverToken, InputEngine::ConfigurationHandler> observers;
  // Weak, so an engine that has been destroyed drops out of deliveries and queries by itself.
  std::vector<std::weak_ptr<EngineState>> engines;

  // Hands out owning pointers so that callers lock the engines after this lock is released.
  // Locking an engine while holding it would reverse the order installTap() and start() use, and
  // could deadlock.
  std::vector<std::shared_ptr<EngineState>> liveEngines() const {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<EngineState>> live;
    for (auto& weak : engines)
      if (auto e = weak.lock()) live.push_back(std::move(e));
    return live;
  }
};

namespace {

using Shared = InputDevice::Shared;
using EngineState = InputDevice::EngineState;

class Engine final : public InputEngine {
 public:
  Engine(std::shared_ptr<Shared> shared, std::shared_ptr<EngineState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}

  AudioFormat inputFormat() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->format;
  }

  void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
    std::lock_guard delivery(state_->delivery);
    std::lock_guard engine(state_->mutex);
    std::lock_guard lock(shared_->mutex);
    shared_->records.installedTaps.push_back({bufferSize, format});
    // Counted before the old block is replaced: two installs without a removal between them count
    // as one overlap.
    if (state_->tap) ++shared_->records.overlappingTaps;
    state_->tap = std::move(block);
  }

  void removeTap() override {
    std::lock_guard delivery(state_->delivery);
    std::lock_guard engine(state_->mutex);
    std::lock_guard lock(shared_->mutex);
    ++shared_->records.removeTapCalls;
    state_->tap = nullptr;
  }

  void prepare() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->records.prepareCalls;
  }

  Failure start() override {
    std::lock_guard engine(state_->mutex);
    std::lock_guard lock(shared_->mutex);
    ++shared_->records.startCalls;
    // The scripted error stays until failStart() clears it, so repeated starts fail too. The call
    // is counted, and `running` keeps its value.
    if (shared_->startError) return shared_->startError;
    state_->running = true;
    return std::nullopt;
  }

  void stop() override {
    // What the engine still holds goes to the tap before the stop returns.
    std::lock_guard delivery(state_->delivery);
    std::vector<BufferRef> held;
    TapBlock tap;
    {
      std::lock_guard engine(state_->mutex);
      std::lock_guard lock(shared_->mutex);
      ++shared_->records.stopCalls;
      // Cleared under the same lock that empties the queue, so capture() adds nothing more until
      // the engine is started again.
      state_->running = false;
      held = std::exchange(state_->held, {});
      tap = state_->tap;
    }
    // Runs without `mutex`, but with `delivery` still held, so the tap cannot be swapped between
    // buffers. Without a tap the held buffers are dropped, so removing the tap before the stop
    // loses them.
    if (tap)
      for (auto& buffer : held) tap(buffer);
  }

  bool inputMuted() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->muted;
  }

  ObserverToken addConfigurationObserver(ConfigurationHandler handler) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->records.observersAdded;
    // Tokens are not reused, so removing one a second time is counted but cannot take away a later
    // observer.
    const ObserverToken token = shared_->nextToken++;
    shared_->observers[token] = std::move(handler);
    return token;
  }

  void removeConfigurationObserver(ObserverToken token) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->records.observersRemoved;
    shared_->observers.erase(token);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<EngineState> state_;
};

}  // namespace

InputDevice::InputDevice() : shared_(std::make_shared<Shared>()) {}

std::unique_ptr<InputEngine> InputDevice::makeEngine() {
  auto state = std::make_shared<EngineState>();
  {
    std::lock_guard lock(shared_->mutex);
    // Clears out the entries of destroyed engines, which would otherwise pile up with each new
    // engine.
    std::erase_if(shared_->engines, [](const auto& w) { return w.expired(); });
    shared_->engines.push_back(state);
  }
  return std::make_unique<Engine>(shared_, std::move(state));
}

void InputDevice::setFormat(const AudioFormat& format) {
  std::lock_guard lock(shared_->mutex);
  shared_->format = format;
}

void InputDevice::setMuted(bool muted) {
  std::lock_guard lock(shared_->mutex);
  shared_->muted = muted;
}

void InputDevice::failStart(std::optional<Error> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->startError = std::move(error);
}

// Returns how many tap blocks ran: with three engines, one stopped and one without a tap, the
// result is 1.
std::size_t InputDevice::deliver(const BufferRef& buffer) {
  std::size_t reached = 0;
  for (auto& engine : shared_->liveEngines()) {
    // The tap cannot change while `delivery` is held, so it is called outside
    // `mutex` and may query the device.
    std::lock_guard delivery(engine->delivery);
    {
      std::lock_guard lock(engine->mutex);
      if (!engine->running || !engine->tap) continue;
    }
    engine->tap(buffer);
    ++reached;
  }
  return reached;
}

// Needs no tap, as one is looked for only at the stop. It does not take `delivery`, so it can
// queue while a tap block is running.
std::size_t InputDevice::capture(const BufferRef& buffer) {
  std::size_t took = 0;
  for (auto& engine : shared_->liveEngines()) {
    std::lock_guard lock(engine->mutex);
    if (!engine->running) continue;
    engine->held.push_back(buffer);
    ++took;
  }
  return took;
}

void InputDevice::changeConfiguration(std::optional<AudioFormat> format) {
  configurationChangeInFlight(format)();
}

// The format change and the halt of the engines happen now; the observers hear of it only when the
// returned function is called. Taps and held buffers stay, so a later stop() still delivers what
// was captured.
std::function<void()> InputDevice::configurationChangeInFlight(std::optional<AudioFormat> format) {
  std::vector<InputEngine::ConfigurationHandler> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    if (format) shared_->format = *format;
    // Copies taken here are called even if their observer is removed in the meantime, like a
    // notification already on its way. They run in token order and without a lock, so a handler
    // may add or remove observers or restart its engine.
    for (auto& [token, handler] : shared_->observers) handlers.push_back(handler);
  }
  for (auto& engine : shared_->liveEngines()) {
    std::lock_guard lock(engine->mutex);
    engine->running = false;
  }
  return [handlers = std::move(handlers)] {
    for (const auto& handler : handlers) handler();
  };
}

InputDevice::Records InputDevice::records() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

std::size_t InputDevice::activeObservers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->observers.size();
}

bool InputDevice::tapInstalled() const {
  return anyEngine([](const EngineState& e) { return static_cast<bool>(e.tap); });
}

bool InputDevice::running() const {
  return anyEngine([](const EngineState& e) { return e.running; });
}

// `test` runs under the engine's `mutex`, so it may only read the fields passed to it. Engines are
// checked one after another, not as a single snapshot, and with no live engine the answer is
// false.
bool InputDevice::anyEngine(const std::function<bool(const EngineState&)>& test) const {
  for (auto& engine : shared_->liveEngines()) {
    std::lock_guard lock(engine->mutex);
    if (test(*engine)) return true;
  }
  return false;
}

}  // namespace ostrel::platform::sim
