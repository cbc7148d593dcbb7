#include "events/event_emitter.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/logger.h>

#include "events/event_name.hpp"
#include "events/event_names.hpp"
#include "events/payloads/terminals.hpp"
#include "logging/logger.hpp"
#include "text/base64.hpp"

namespace quaverlin::events {

namespace {

struct Delivery {
  std::shared_ptr<const WebRemoteEvent> entry;
  bool local = false;
};

}  // namespace

// The web view's queue and its delivery thread. Emitters append under the
// lock and wake the thread only when it sleeps; the thread takes the whole
// queue in one step and delivers it outside the lock, so a burst of events
// costs one hand-over rather than a lock and a wake-up each, and a lone
// event waits for no timer.
struct EventEmitter::WebViewDelivery {
  WebViewDelivery(std::size_t queue_capacity)
      : log(logging::logger("quaverlin_lib::web_remote")),
        local_log(logging::logger("quaverlin_lib::domain::local_events")),
        capacity(queue_capacity == 0 ? 1 : queue_capacity) {}

  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<spdlog::logger> local_log;
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable wakeup;  // the delivery thread waits here
  std::condition_variable idle;    // detach and stop wait here
  std::condition_variable room;    // terminal output waits here for a full queue
  std::shared_ptr<WebViewSink> sink;
  std::deque<Delivery> queue;
  // Payload text of the terminal output in `queue`: held to a bound, so
  // that a web view that falls behind slows the terminals down instead of
  // holding their output without limit.
  std::size_t terminal_bytes = 0;
  // Room held for terminal output sent without waiting: queue slots and
  // payload text, counted as if queued.
  std::size_t held_slots = 0;
  std::size_t held_bytes = 0;
  std::uint64_t dropped = 0;
  bool thread_started = false;
  bool thread_sleeping = false;
  bool thread_ended = false;
  // The sink of the batch being delivered, if any (compared, never used).
  const WebViewSink* delivering_to = nullptr;
  std::thread::id thread_id;
  bool stopping = false;
  // Bumped by detach and stop: a batch taken under an older generation stops
  // at the next event.
  std::atomic<std::uint64_t> generation{0};

  void log_failure(const Delivery& delivery, std::string_view error) const {
    if (delivery.local) {
      local_log->warn("emit_local_event: app.emit({}) failed: {}", delivery.entry->event, error);
    } else {
      log->warn("emit_event: app.emit({}) failed: {}", delivery.entry->event, error);
    }
  }

  void push(std::shared_ptr<const WebRemoteEvent> entry, bool local) {
    std::unique_lock lock(mutex);
    if (!sink) return;  // headless, or the shell has not attached yet
    if (queue.size() + held_slots >= capacity) {
      // Only the first drop of a run is logged here; the delivery thread
      // reports the count once the web view catches up.
      if (dropped++ == 0) {
        lock.unlock();
        log_failure(Delivery{std::move(entry), local}, "web view delivery queue is full");
      }
      return;
    }
    queue.push_back(Delivery{std::move(entry), local});
    const bool wake = thread_sleeping;
    thread_sleeping = false;
    lock.unlock();
    if (wake) wakeup.notify_one();
  }

  [[nodiscard]] bool attached() {
    std::lock_guard lock(mutex);
    return sink != nullptr;
  }

  // Terminal output is never dropped: a full queue holds the terminal's
  // reader (and so its program) until the web view has taken a batch.
  void push_waiting(std::shared_ptr<const WebRemoteEvent> entry) {
    const std::size_t bytes = entry->payload.size();
    std::unique_lock lock(mutex);
    room.wait(lock, [&] {
      const std::size_t waiting = terminal_bytes + held_bytes;
      return !sink || stopping ||
             (queue.size() + held_slots < capacity && (waiting == 0 || waiting + bytes <= kWebViewTerminalBytes));
    });
    if (!sink || stopping) return;
    push_terminal_locked(std::move(entry), lock);
  }

  // Room for one piece of terminal output with `bytes` of payload text;
  // 0 without a web view.
  std::optional<std::size_t> hold(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (!sink || stopping) return 0;
    if (queue.size() + held_slots >= capacity || terminal_bytes + held_bytes + bytes > kWebViewTerminalBytes) {
      return std::nullopt;
    }
    ++held_slots;
    held_bytes += bytes;
    return bytes;
  }

  // A web view attached after the room was looked for takes the piece
  // anyway: at most one piece past its bound.
  void push_held(std::shared_ptr<const WebRemoteEvent> entry, std::size_t held) {
    std::unique_lock lock(mutex);
    release_locked(held);
    if (!sink || stopping) return;
    push_terminal_locked(std::move(entry), lock);
  }

  void release(std::size_t held) {
    if (held == 0) return;
    {
      std::lock_guard lock(mutex);
      release_locked(held);
    }
    room.notify_all();
  }

  void release_locked(std::size_t held) {
    if (held == 0) return;
    --held_slots;
    held_bytes -= held;
  }

  void push_terminal_locked(std::shared_ptr<const WebRemoteEvent> entry, std::unique_lock<std::mutex>& lock) {
    terminal_bytes += entry->payload.size();
    queue.push_back(Delivery{std::move(entry), false});
    const bool wake = thread_sleeping;
    thread_sleeping = false;
    lock.unlock();
    if (wake) wakeup.notify_one();
  }

  static void run(const std::shared_ptr<WebViewDelivery>& self) { self->deliver_until_stopped(); }

  void deliver_until_stopped() {
    std::deque<Delivery> batch;
    std::unique_lock lock(mutex);
    thread_id = std::this_thread::get_id();
    for (;;) {
      // A lone event (a keystroke's echo) is delivered at once; the events of
      // a burst that come while a batch is delivered make up the next batch.
      while (!stopping && queue.empty()) {
        thread_sleeping = true;
        wakeup.wait(lock);
      }
      thread_sleeping = false;
      if (stopping) break;
      batch.swap(queue);
      terminal_bytes = 0;
      room.notify_all();
      std::shared_ptr<WebViewSink> target = sink;
      const std::uint64_t taken_in = generation.load();
      delivering_to = target.get();
      // Reported once the web view has caught up, so a long flood logs twice, not per event.
      const auto missed = std::exchange(dropped, 0);
      lock.unlock();

      if (missed > 0) {
        log->warn("emit_event: web view missed {} events while its delivery queue was full", missed);
        // The page re-reads its views on this, as a web-remote client does;
        // it takes no room in the queue, standing for what was dropped.
        if (target && generation.load() == taken_in) {
          const Delivery notice{std::make_shared<const WebRemoteEvent>(WebRemoteEvent{
                                    std::string(names::web_remote_events_missed),
                                    R"({"missed":)" + std::to_string(missed) + "}"}),
                                /*local=*/true};
          if (auto delivered = target->deliver(notice.entry->event, notice.entry->payload); !delivered) {
            log_failure(notice, delivered.error().text());
          }
        }
      }
      for (const Delivery& delivery : batch) {
        if (!target || generation.load() != taken_in) break;
        if (auto delivered = target->deliver(delivery.entry->event, delivery.entry->payload); !delivered) {
          log_failure(delivery, delivered.error().text());
        }
      }
      // Entries and the sink are released outside the lock, and before a
      // detach waiting for this batch is told it has ended.
      batch.clear();
      target.reset();
      lock.lock();
      delivering_to = nullptr;
      idle.notify_all();
    }
    thread_ended = true;
    idle.notify_all();
    room.notify_all();
  }
};

// The names web-remote clients watch, each with its number of watchers.
struct EventEmitter::Watched {
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> counts;

  bool contains(std::string_view event) {
    std::lock_guard lock(mutex);
    return counts.find(event) != counts.end();
  }
};

EventEmitter::Watch::Watch(std::shared_ptr<Watched> watched, std::string event)
    : watched_(std::move(watched)), event_(std::move(event)) {
  std::lock_guard lock(watched_->mutex);
  ++watched_->counts[event_];
}

EventEmitter::Watch::~Watch() {
  std::lock_guard lock(watched_->mutex);
  const auto found = watched_->counts.find(event_);
  if (found != watched_->counts.end() && --found->second == 0) watched_->counts.erase(found);
}

std::unique_ptr<EventEmitter::Watch> EventEmitter::watch(std::string event) {
  return std::make_unique<Watch>(watched_, std::move(event));
}

bool EventEmitter::is_watched_only(std::string_view event) { return event.starts_with("recording:event:"); }

EventEmitter::EventEmitter(std::size_t bus_capacity, std::size_t web_view_queue_capacity)
    : bus_(bus_capacity),
      watched_(std::make_shared<Watched>()),
      web_view_(std::make_shared<WebViewDelivery>(web_view_queue_capacity)) {}

EventEmitter::~EventEmitter() {
  auto& delivery = *web_view_;
  std::unique_lock lock(delivery.mutex);
  delivery.stopping = true;
  delivery.generation.fetch_add(1);
  delivery.sink.reset();
  delivery.queue.clear();
  delivery.wakeup.notify_all();
  delivery.room.notify_all();
  if (!delivery.thread_started || delivery.thread_id == std::this_thread::get_id()) return;
  // A web view hung in a delivery is not waited for without end; the thread
  // holds the shared delivery state and ends whenever the web view returns.
  delivery.idle.wait_for(lock, kStopWait, [&] { return delivery.thread_ended; });
}

void EventEmitter::attach_web_view(std::shared_ptr<WebViewSink> sink) {
  std::shared_ptr<WebViewSink> previous;
  std::lock_guard lock(web_view_->mutex);
  previous = std::exchange(web_view_->sink, std::move(sink));
  if (!web_view_->thread_started) {
    web_view_->thread_started = true;
    std::thread([self = web_view_] { WebViewDelivery::run(self); }).detach();
  }
}

void EventEmitter::detach_web_view() {
  auto& delivery = *web_view_;
  std::shared_ptr<WebViewSink> previous;
  std::deque<Delivery> dropped;
  std::unique_lock lock(delivery.mutex);
  previous = std::move(delivery.sink);
  if (!previous) return;
  dropped.swap(delivery.queue);
  delivery.terminal_bytes = 0;
  delivery.generation.fetch_add(1);
  delivery.room.notify_all();
  // From inside a delivery (the web view detaching itself) there is nothing
  // to wait for: the batch stops when that delivery returns.
  if (delivery.thread_id == std::this_thread::get_id()) return;
  delivery.idle.wait(lock, [&] { return delivery.delivering_to != previous.get() || delivery.thread_ended; });
  lock.unlock();
}

void EventEmitter::emit_json(std::string_view event, std::string payload_json) {
  auto entry = std::make_shared<const WebRemoteEvent>(WebRemoteEvent{std::string(event), std::move(payload_json)});

  // The web view gets its delivery attempt first; a refused name still goes
  // to web-remote clients, as the bus has no rule of its own.
  if (auto checked = check_event_name(event); !checked) {
    web_view_->log->warn("emit_event: app.emit({}) failed: {}", event, checked.error().text());
  } else {
    web_view_->push(entry, /*local=*/false);
  }

  if (is_watched_only(event) && !watched_->contains(event)) return;
  // A failed send means the bus had no receiver at that moment (or a payload
  // that is not JSON, which no web-remote client is given), so the message
  // needs no second look at the bus.
  if (auto sent = bus_.send(std::move(entry)); !sent) {
    if (sent.error().not_json) {
      web_view_->log->warn("emit_event: web_remote broadcast for {} dropped: {}", event, sent.error().message());
    } else {
      web_view_->log->debug(
          "emit_event: web_remote broadcast for {} dropped (no live web-remote subscribers, receivers=0): {}", event,
          sent.error().message());
    }
  }
}

void EventEmitter::emit_local_json(std::string_view event, std::string payload_json) {
  if (auto checked = check_event_name(event); !checked) {
    web_view_->local_log->warn("emit_local_event: app.emit({}) failed: {}", event, checked.error().text());
    return;
  }
  web_view_->push(std::make_shared<const WebRemoteEvent>(WebRemoteEvent{std::string(event), std::move(payload_json)}),
                  /*local=*/true);
}

namespace {

// The web view's event for terminal output from `offset` on; none when the
// name is refused (logged).
std::shared_ptr<const WebRemoteEvent> terminal_output_event(const std::shared_ptr<spdlog::logger>& log,
                                                            const TerminalStream& stream, std::uint64_t offset,
                                                            std::string_view bytes) {
  std::string name = pty_data_event_name(stream.terminal_id());
  if (auto checked = check_event_name(name); !checked) {
    log->warn("emit_event: app.emit({}) failed: {}", name, checked.error().text());
    return nullptr;
  }
  return std::make_shared<const WebRemoteEvent>(WebRemoteEvent{
      std::move(name), payload_json(payloads::PtyDataPayload{stream.run(), offset, text::encode_base64(bytes)})});
}

}  // namespace

void EventEmitter::emit_terminal_output(TerminalStream& stream, std::string_view bytes) {
  const std::uint64_t offset = stream.append(bytes);
  // The JSON text is written only for a web view that takes it.
  if (!web_view_->attached()) return;
  if (auto event = terminal_output_event(web_view_->log, stream, offset, bytes)) {
    web_view_->push_waiting(std::move(event));
  }
}

std::optional<std::size_t> EventEmitter::hold_terminal_output_room(std::size_t bytes) {
  // The payload: the bytes in base64, with the run, the offset and the keys.
  return web_view_->hold(4 * ((bytes + 2) / 3) + 128);
}

void EventEmitter::emit_held_terminal_output(TerminalStream& stream, std::string_view bytes, std::size_t held) {
  const std::uint64_t offset = stream.append(bytes);
  if (!web_view_->attached()) return web_view_->release(held);
  auto event = terminal_output_event(web_view_->log, stream, offset, bytes);
  if (!event) return web_view_->release(held);
  web_view_->push_held(std::move(event), held);
}

void EventEmitter::release_terminal_output_room(std::size_t held) { web_view_->release(held); }

}  // namespace quaverlin::events
