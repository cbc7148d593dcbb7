#pragma once
// Sending events to the front end. `emit_event` delivers a named event to the
// desktop web view and, serialised once, puts it on the event bus for every
// connected web-remote client; `emit_local_event` reaches the desktop web view
// alone. Neither reports a failure to its caller: each failure is logged and
// the caller carries on. Both may be called from any thread and never wait on
// the web view or on web-remote clients.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/logger.h>

#include "events/event_bus.hpp"
#include "events/payload_json.hpp"
#include "events/web_view_sink.hpp"

namespace quaverlin::events {

class EventEmitter {
 public:
  // Events waiting for the web view beyond this many are dropped (and logged)
  // rather than held, so a stuck web view cannot grow memory without bound.
  static constexpr std::size_t kWebViewQueueCapacity = 4096;

  explicit EventEmitter(std::size_t bus_capacity = EventBus::kCapacity,
                        std::size_t web_view_queue_capacity = kWebViewQueueCapacity);
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;
  // Stops web-view delivery; events still queued for it are dropped.
  ~EventEmitter();

  // The bus that web-remote clients subscribe to.
  [[nodiscard]] EventBus& bus() { return bus_; }

  // Attaches the desktop web view (replacing an earlier one); events emitted
  // from now on are delivered to it on the emitter's delivery thread.
  void attach_web_view(std::shared_ptr<WebViewSink> sink);
  void detach_web_view();

  // Both routes, the payload already written as compact JSON text.
  void emit_json(std::string_view event, std::string payload_json);
  // The desktop web view only.
  void emit_local_json(std::string_view event, std::string payload_json);

 private:
  struct Delivery {
    std::shared_ptr<const WebRemoteEvent> entry;
    bool local = false;
  };

  void queue_for_web_view(std::shared_ptr<const WebRemoteEvent> entry, bool local);
  void run_web_view_delivery();
  void log_web_view_failure(const Delivery& delivery, std::string_view error) const;

  EventBus bus_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::logger> local_log_;

  std::mutex web_view_mutex_;
  std::condition_variable web_view_wakeup_;
  std::shared_ptr<WebViewSink> web_view_;
  std::deque<Delivery> web_view_queue_;
  std::size_t web_view_queue_capacity_;
  std::uint64_t web_view_dropped_ = 0;
  bool stopping_ = false;
  std::thread web_view_thread_;
};

// An event without payload carries JSON null.
inline void emit_event(EventEmitter& app, std::string_view event) { app.emit_json(event, "null"); }

// The payload is written once (see payload_json.hpp) and the same text goes
// to the web view and to every web-remote client.
template <class Payload>
void emit_event(EventEmitter& app, std::string_view event, const Payload& payload) {
  app.emit_json(event, payload_json(payload));
}

inline void emit_local_event(EventEmitter& app, std::string_view event) {
  app.emit_local_json(event, "null");
}

template <class Payload>
void emit_local_event(EventEmitter& app, std::string_view event, const Payload& payload) {
  app.emit_local_json(event, payload_json(payload));
}

}  // namespace quaverlin::events
