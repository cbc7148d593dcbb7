#pragma once
// Collecting the events a terminal sends, from the event bus.

#include <chrono>
#include <string>
#include <vector>

#include "events/event_bus.hpp"
#include "events/event_emitter.hpp"

namespace quaverlin::terminal::testing {

class EventLog {
 public:
  explicit EventLog(events::EventEmitter& emitter) : receiver_(emitter.bus().subscribe()) {}

  // Reads events until `done` holds for what was read so far or `timeout` passes.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(events_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = receiver_.recv_for(left);
      if (got.is_event()) events_.push_back(got.event());
    }
    return true;
  }

  [[nodiscard]] std::vector<events::WebRemoteEvent> named(const std::string& name) const {
    std::vector<events::WebRemoteEvent> out;
    for (const auto& e : events_) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }

  [[nodiscard]] const std::vector<events::WebRemoteEvent>& all() const { return events_; }

 private:
  events::EventReceiver receiver_;
  std::vector<events::WebRemoteEvent> events_;
};

// The bytes of a "pty:data:" payload (a JSON array of numbers).
std::string bytes_of_payload(const std::string& payload);

}  // namespace quaverlin::terminal::testing
