#include "events/event_emitter.hpp"

#include <utility>

#include "events/event_name.hpp"
#include "logging/logger.hpp"

namespace quaverlin::events {

EventEmitter::EventEmitter(std::size_t bus_capacity, std::size_t web_view_queue_capacity)
    : bus_(bus_capacity),
      log_(logging::logger("quaverlin_lib::web_remote")),
      local_log_(logging::logger("quaverlin_lib::domain::local_events")),
      web_view_queue_capacity_(web_view_queue_capacity == 0 ? 1 : web_view_queue_capacity) {}

EventEmitter::~EventEmitter() {
  {
    std::lock_guard lock(web_view_mutex_);
    stopping_ = true;
  }
  web_view_wakeup_.notify_all();
  if (web_view_thread_.joinable()) web_view_thread_.join();
}

void EventEmitter::attach_web_view(std::shared_ptr<WebViewSink> sink) {
  std::lock_guard lock(web_view_mutex_);
  web_view_ = std::move(sink);
  if (!web_view_thread_.joinable()) web_view_thread_ = std::thread([this] { run_web_view_delivery(); });
}

void EventEmitter::detach_web_view() {
  std::lock_guard lock(web_view_mutex_);
  web_view_.reset();
  web_view_queue_.clear();
}

void EventEmitter::emit_json(std::string_view event, std::string payload_json) {
  auto entry = std::make_shared<const WebRemoteEvent>(WebRemoteEvent{std::string(event), std::move(payload_json)});

  // The web view gets its delivery attempt first; a refused name still goes
  // to web-remote clients, as the bus has no rule of its own.
  if (auto checked = check_event_name(event); !checked) {
    log_->warn("emit_event: app.emit({}) failed: {}", event, checked.error().text());
  } else {
    queue_for_web_view(entry, /*local=*/false);
  }

  // A failed send means the bus had no receiver at that moment, so the count
  // in the message needs no second look at the bus.
  if (auto sent = bus_.send(std::move(entry)); !sent) {
    log_->debug("emit_event: web_remote broadcast for {} dropped (no live web-remote subscribers, receivers=0): {}",
                event, SendError::message());
  }
}

void EventEmitter::emit_local_json(std::string_view event, std::string payload_json) {
  if (auto checked = check_event_name(event); !checked) {
    local_log_->warn("emit_local_event: app.emit({}) failed: {}", event, checked.error().text());
    return;
  }
  queue_for_web_view(std::make_shared<const WebRemoteEvent>(WebRemoteEvent{std::string(event), std::move(payload_json)}),
                     /*local=*/true);
}

void EventEmitter::queue_for_web_view(std::shared_ptr<const WebRemoteEvent> entry, bool local) {
  std::unique_lock lock(web_view_mutex_);
  if (!web_view_) return;  // headless, or the shell has not attached yet
  if (web_view_queue_.size() >= web_view_queue_capacity_) {
    // Only the first drop of a run is logged here; the delivery thread
    // reports the count once the web view catches up.
    if (web_view_dropped_++ == 0) {
      lock.unlock();
      log_web_view_failure(Delivery{std::move(entry), local}, "web view delivery queue is full");
    }
    return;
  }
  web_view_queue_.push_back(Delivery{std::move(entry), local});
  lock.unlock();
  web_view_wakeup_.notify_one();
}

void EventEmitter::run_web_view_delivery() {
  std::unique_lock lock(web_view_mutex_);
  for (;;) {
    web_view_wakeup_.wait(lock, [this] { return stopping_ || !web_view_queue_.empty(); });
    if (stopping_) return;
    Delivery delivery = std::move(web_view_queue_.front());
    web_view_queue_.pop_front();
    auto sink = web_view_;
    // Reported once the web view has caught up, so a long flood logs twice, not per event.
    const auto dropped = web_view_queue_.empty() ? std::exchange(web_view_dropped_, 0) : 0;
    lock.unlock();

    if (dropped > 0) log_->warn("emit_event: web view missed {} events while its delivery queue was full", dropped);
    if (sink) {
      if (auto delivered = sink->deliver(delivery.entry->event, delivery.entry->payload); !delivered) {
        log_web_view_failure(delivery, delivered.error().text());
      }
    }
    delivery.entry.reset();  // release outside the lock
    lock.lock();
  }
}

void EventEmitter::log_web_view_failure(const Delivery& delivery, std::string_view error) const {
  if (delivery.local) {
    local_log_->warn("emit_local_event: app.emit({}) failed: {}", delivery.entry->event, error);
  } else {
    log_->warn("emit_event: app.emit({}) failed: {}", delivery.entry->event, error);
  }
}

}  // namespace quaverlin::events
