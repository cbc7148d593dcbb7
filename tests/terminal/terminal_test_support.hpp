#pragma once
// Collecting the events a terminal sends: those of the event bus, and its
// output as web-remote clients read it, from its stream (each piece logged
// as a "pty:data:<id>" event with its bytes as a JSON array of numbers).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/event_bus.hpp"
#include "events/event_emitter.hpp"
#include "events/payload_json.hpp"

namespace quaverlin::terminal::testing {

class EventLog {
 public:
  explicit EventLog(events::EventEmitter& emitter)
      : emitter_(emitter),
        receiver_(emitter.bus().subscribe()),
        listening_(emitter.terminal_output().listen([this](const std::shared_ptr<events::TerminalStream>& stream) {
          std::lock_guard lock(readers_mutex_);
          readers_.push_back(stream->attach({}));
        })) {}

  // The recording's lines of the terminal reach the bus only while watched.
  void watch_recording(const std::string& terminal_id) {
    watches_.push_back(emitter_.watch("recording:event:" + terminal_id));
  }

  // Reads events until `done` holds for what was read so far or `timeout` passes.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    take_output();
    while (!done(events_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = receiver_.recv_for(std::min(left, std::chrono::milliseconds(10)));
      if (got.is_event()) events_.push_back(got.event());
      take_output();
    }
    // What the stream holds by the time the awaited event came.
    take_output();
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
  void take_output() {
    std::lock_guard lock(readers_mutex_);
    for (const auto& reader : readers_) {
      while (auto read = reader->take(1 << 20)) {
        if (read->exit_payload) continue;
        const auto* data = reinterpret_cast<const std::uint8_t*>(read->bytes.data());
        events_.push_back({"pty:data:" + reader->terminal_id(), events::byte_list_json(std::span(data, read->bytes.size()))});
      }
    }
  }

  events::EventEmitter& emitter_;
  events::EventReceiver receiver_;
  std::mutex readers_mutex_;
  std::vector<std::shared_ptr<events::TerminalReader>> readers_;
  std::unique_ptr<events::TerminalOutputHub::Listening> listening_;
  std::vector<std::unique_ptr<events::EventEmitter::Watch>> watches_;
  std::vector<events::WebRemoteEvent> events_;
};

// The bytes of a "pty:data:" payload (a JSON array of numbers).
std::string bytes_of_payload(const std::string& payload);

}  // namespace quaverlin::terminal::testing
