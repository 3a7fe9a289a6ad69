// Captures the event lines the system writes to its output, for tests that
// host it in-process.
#pragma once

#include <string>
#include <string_view>

#include "control/wire.hpp"
#include "support/line_store.hpp"

namespace ostrel::test {

class WireCapture : public LineStore {
 public:
  WireCapture() {
    Wire::setSink([shared = shared_, partial = std::string()](std::string_view bytes) mutable {
      // The writer hands over a line and then its line feed, under its lock.
      if (bytes == "\n") {
        shared->add(std::move(partial));
        partial.clear();
      } else {
        partial.append(bytes);
      }
    });
  }
  ~WireCapture() { Wire::setSink(nullptr); }
};

}  // namespace ostrel::test
