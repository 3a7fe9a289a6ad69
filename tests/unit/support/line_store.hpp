// The event lines a test has captured, however they were captured: kept in
// order, counted by event name as they arrive, and awaitable, so tests wait
// on a condition instead of sleeping.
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

namespace ostrel::test {

class LineStore {
 public:
  LineStore() : shared_(std::make_shared<Shared>()) {}

  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Complete lines, as the process would write them (no line feed).
  std::vector<std::string> lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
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
    std::lock_guard lock(shared_->mutex);
    shared_->lines.clear();
    shared_->counts.clear();
  }

  // Waits until `done` holds for the lines seen so far; false after `limit`
  // (a safety net against a hang, not a timing assumption).
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return done(shared_->lines); });
  }
  // Waits until at least `count` events named `name` were written.
  bool waitForEvents(const std::string& name, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Counted as lines arrive: re-parsing every line on every wake-up made a
    // flood of thousands of events quadratic (and slow under sanitizers).
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] {
      auto it = shared_->counts.find(name);
      return it != shared_->counts.end() && it->second >= count;
    });
  }

 protected:
  // What the feeding side holds; it may outlive the store (a component's
  // threads can still write after a test's end).
  struct Shared {
    void add(std::string line) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      {
        std::lock_guard lock(mutex);
        if (event.is_object() && event.contains("ev") && event["ev"].is_string())
          ++counts[event["ev"].get<std::string>()];
        lines.push_back(std::move(line));
      }
      changed.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::map<std::string, std::size_t> counts;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::test
