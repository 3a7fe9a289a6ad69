// Captures the event lines the system writes, for tests that host it
// in-process. Lines are parsed as they arrive; tests await a condition on
// them instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/wire.hpp"

namespace ostrel::test {

class WireCapture {
 public:
  WireCapture() {
    Wire::setSink([this](std::string_view bytes) { take(bytes); });
  }
  ~WireCapture() { Wire::setSink(nullptr); }

  WireCapture(const WireCapture&) = delete;
  WireCapture& operator=(const WireCapture&) = delete;

  // Complete lines, without their line feed.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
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
    std::lock_guard lock(mutex_);
    lines_.clear();
    counts_.clear();
  }

  // Waits until `done` holds for the lines seen so far; false after `limit`
  // (a safety net against a hang, not a timing assumption).
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(lines_); });
  }
  // Waits until at least `count` events named `name` were written.
  bool waitForEvents(const std::string& name, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Counted as lines arrive, so a flood of thousands of events costs one
    // parse per line rather than a parse of every line on every wake-up.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      auto it = counts_.find(name);
      return it != counts_.end() && it->second >= count;
    });
  }

 private:
  void take(std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      if (bytes == "\n") {
        const auto event = nlohmann::json::parse(partial_, nullptr, false);
        if (event.is_object() && event.contains("ev") && event["ev"].is_string())
          ++counts_[event["ev"].get<std::string>()];
        lines_.push_back(std::move(partial_));
        partial_.clear();
      } else {
        partial_.append(bytes);
      }
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::map<std::string, std::size_t> counts_;
};

}  // namespace ostrel::test
