// An event sink of the test's own: it keeps every event a component writes,
// as the line the process would print, and lets tests await a condition on
// them instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/wire.hpp"
#include "event/event_sink.hpp"

namespace ostrel::test {

class EventCapture {
 public:
  EventCapture() : state_(std::make_shared<State>()) {}

  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  // The sink to hand to the components under test. It may outlive the
  // capture: a component's threads can still write after the test's end.
  EventSinkRef sink() const { return state_; }

  // Complete lines, as the process would write them (no line feed).
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Events whose "ev" is `name`.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.value("ev", "") == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
    state_->counts.clear();
  }

  // Waits until `done` holds for the lines seen so far; false after `limit`
  // (a safety net against a hang, not a timing assumption).
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->lines); });
  }
  // Waits until at least `count` events named `name` were written.
  bool waitForEvents(const std::string& name, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Counted as events arrive: re-parsing every line on every wake-up made
    // a flood of thousands of events quadratic (and slow under sanitizers).
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
      auto it = state_->counts.find(name);
      return it != state_->counts.end() && it->second >= count;
    });
  }

 private:
  struct State : EventSink {
    void emit(const Event& event) override {
      // What the line writer would print: an event it drops is dropped here.
      auto line = Wire::serialize(event);
      if (!line) return;
      {
        std::lock_guard lock(mutex);
        if (event.contains("ev") && event["ev"].is_string()) ++counts[event["ev"].get<std::string>()];
        lines.push_back(std::move(*line));
      }
      changed.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::map<std::string, std::size_t> counts;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ostrel::test
