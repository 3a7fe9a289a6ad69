// An event sink of the test's own: it keeps every event a component writes,
// as the line the process would print.
#pragma once

#include <memory>

#include "control/wire.hpp"
#include "event/event_sink.hpp"
#include "support/line_store.hpp"

namespace ostrel::test {

class EventCapture : public LineStore {
 public:
  EventCapture() : sink_(std::make_shared<Sink>(shared_)) {}

  // The sink to hand to the components under test. It may outlive the
  // capture: a component's threads can still write after the test's end.
  EventSinkRef sink() const { return sink_; }

 private:
  struct Sink : EventSink {
    explicit Sink(std::shared_ptr<Shared> into) : shared(std::move(into)) {}
    void emit(const Event& event) override {
      // What the line writer would print: an event it drops is dropped here.
      if (auto line = Wire::serialize(event)) shared->add(std::move(*line));
    }
    std::shared_ptr<Shared> shared;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace ostrel::test
