#pragma once
// Sending events to the front end. `emit_event` delivers a named event to the
// desktop web view and, serialised once, puts it on the event bus for every
// connected web-remote client; `emit_local_event` reaches the desktop web view
// alone. Neither reports a failure to its caller: each failure is logged and
// the caller carries on. Both may be called from any thread and never wait on
// the web view or on web-remote clients.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_bus.hpp"
#include "events/payload_json.hpp"
#include "events/terminal_output.hpp"
#include "events/web_view_sink.hpp"

namespace quaverlin::events {

class EventEmitter {
 public:
  // Events waiting for the web view beyond this many are dropped (and logged)
  // rather than held, so a stuck web view cannot grow memory without bound.
  // Its next batch then starts with "web_remote:events_missed" ({"missed":N}),
  // on which the page reads its views again.
  static constexpr std::size_t kWebViewQueueCapacity = 4096;
  // Terminal output waiting for the web view is held to this much payload
  // text; beyond it the terminals wait (their output is never dropped).
  static constexpr std::size_t kWebViewTerminalBytes = 4 * 1024 * 1024;
  // How long the destructor waits for a delivery in progress; a web view
  // hung longer is left to its delivery thread, which holds nothing of the
  // emitter's.
  static constexpr std::chrono::milliseconds kStopWait{2000};

  explicit EventEmitter(std::size_t bus_capacity = EventBus::kCapacity,
                        std::size_t web_view_queue_capacity = kWebViewQueueCapacity);
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;
  // Stops web-view delivery; events still queued for it are dropped. Waits at
  // most kStopWait for a delivery in progress.
  ~EventEmitter();

  // The bus that web-remote clients listen to, on the emitting thread (see
  // EventBus::listen). Terminal output is not on it (web-remote clients
  // follow the terminal streams of the hub), and "recording:event:" events
  // only while a client watches their name.
  [[nodiscard]] EventBus& bus() { return bus_; }
  // Every terminal's output stream, for web-remote clients.
  [[nodiscard]] TerminalOutputHub& terminal_output() { return terminal_output_; }

  // A web-remote client asks for an event sent only on request (see
  // is_watched_only); the event reaches the bus while any handle for its
  // name lives.
  class Watch;
  [[nodiscard]] std::unique_ptr<Watch> watch(std::string event);
  // Events sent to web-remote clients only when they asked for them: the
  // recording's events, one per terminal output chunk.
  [[nodiscard]] static bool is_watched_only(std::string_view event);

  // Attaches the desktop web view (replacing an earlier one); events emitted
  // from now on are delivered to it on the emitter's delivery thread.
  void attach_web_view(std::shared_ptr<WebViewSink> sink);
  // Drops the web view and the events queued for it. Returns once no
  // delivery to it is in progress and the emitter holds no reference to it
  // (at once when called from inside a delivery).
  void detach_web_view();

  // Both routes, the payload already written as compact JSON text.
  void emit_json(std::string_view event, std::string payload_json);
  // The desktop web view only.
  void emit_local_json(std::string_view event, std::string payload_json);
  // A terminal's output: appended to its stream (waiting for the web-remote
  // clients that keep up) and sent to the web view as "pty:data:<id>" with
  // the stream's run and the offset of the first byte (PtyDataPayload),
  // waiting for room rather than dropped.
  void emit_terminal_output(TerminalStream& stream, std::string_view bytes);
  // For a caller that must not wait (a web-remote connection's own thread):
  // holds room in the web view's queue for one piece of terminal output of
  // at most `bytes` bytes. Nothing when there is no room now; 0 when no web
  // view is attached (nothing is held).
  [[nodiscard]] std::optional<std::size_t> hold_terminal_output_room(std::size_t bytes);
  // emit_terminal_output on the room `held` (as hold_terminal_output_room
  // gave it, and given back here): waits for nothing. The stream must have
  // room for the bytes (see TerminalStream::has_room).
  void emit_held_terminal_output(TerminalStream& stream, std::string_view bytes, std::size_t held);
  // Gives back room held and not used.
  void release_terminal_output_room(std::size_t held);

 private:
  struct WebViewDelivery;
  struct Watched;

  EventBus bus_;
  TerminalOutputHub terminal_output_;
  std::shared_ptr<Watched> watched_;
  // Shared with the delivery thread, which may outlive the emitter when the
  // web view hangs at destruction.
  std::shared_ptr<WebViewDelivery> web_view_;
};

class EventEmitter::Watch {
 public:
  Watch(std::shared_ptr<Watched> watched, std::string event);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

 private:
  std::shared_ptr<Watched> watched_;
  std::string event_;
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
