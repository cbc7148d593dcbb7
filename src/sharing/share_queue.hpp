#pragma once
// The outbound queue of a relay connection: bounded (256 websocket messages),
// any number of senders, one reader, closed by its reader's end. Senders that
// are the reader themselves (the relay loop's own handlers) append past the
// bound instead of waiting for room that only they could make; so do the
// few small messages that follow a change the host has already made (a kick,
// a permission), which must not be lost and must not wait on a relay that is
// away. A user's command that may fail waits for room a short while only,
// and so does a share's terminal forwarder; its state forwarder, which must
// keep up with the event bus, never waits and holds its frames back itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "sharing/relay_connection.hpp"

namespace quaverlin::sharing {

// Wakes one waiting loop when any of its sources has something.
class Wakeup {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    ++seq_;
    cv_.notify_all();
  }
  [[nodiscard]] std::uint64_t seen() const {
    std::lock_guard lock(mutex_);
    return seq_;
  }
  // Until something happened after `seen`, the deadline passed or `stop` was asked.
  void wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
    std::stop_callback on_stop(stop, [this] { notify(); });
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return seq_ != seen || stop.stop_requested(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
};

class OutboundQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit OutboundQueue(std::shared_ptr<Wakeup> reader_wake, std::size_t capacity = kCapacity)
      : wake_(std::move(reader_wake)), capacity_(capacity) {}

  // Waits for room (or `stop`); false when the queue is closed.
  bool send(WsMessage message, const std::stop_token& stop = {}) { return send_all({std::move(message)}, stop); }
  // The messages one after the other, nothing between them; waits for room
  // for the first.
  bool send_all(std::vector<WsMessage> messages, const std::stop_token& stop = {}) {
    return put(std::move(messages), stop, std::nullopt);
  }
  // As `send`, but false too once `limit` has passed without room: while the
  // relay is away nothing makes room, and the caller is a command.
  bool send_for(WsMessage message, std::chrono::milliseconds limit) {
    std::vector<WsMessage> messages;
    messages.push_back(std::move(message));
    return send_all_for(std::move(messages), limit);
  }
  // As `send_all`, and `send_for`.
  bool send_all_for(std::vector<WsMessage> messages, std::chrono::milliseconds limit,
                    const std::stop_token& stop = {}) {
    return put(std::move(messages), stop, std::chrono::steady_clock::now() + limit);
  }
  // Never waits: the messages go in, one after the other, when there is room
  // for the first, and are taken from `messages`; left there when the queue
  // is full or closed. For a sender that must keep reading elsewhere (the
  // state forwarder reads the event bus, which does not wait for it).
  enum class Put { queued, full, closed };
  Put try_send_all(std::vector<WsMessage>& messages) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Put::closed;
      if (queue_.size() >= capacity_) return Put::full;
      for (auto& m : messages) queue_.push_back({std::move(m), false});
    }
    messages.clear();
    wake_->notify();
    return Put::queued;
  }
  // Never waits (see above).
  bool push_past_bound(WsMessage message) {
    std::vector<WsMessage> messages;
    messages.push_back(std::move(message));
    return push_all_past_bound(std::move(messages));
  }
  // The messages one after the other, nothing between them; never waits.
  bool push_all_past_bound(std::vector<WsMessage> messages) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (auto& m : messages) {
        past_bound_bytes_ += m.data.size();
        queue_.push_back({std::move(m), true});
      }
    }
    wake_->notify();
    return true;
  }

  // Drops everything queued and queues `message` alone, past the bound: the
  // last word of a share, which nothing queued before it matters against.
  // False when the queue is closed.
  bool replace_all_with(WsMessage message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.clear();
      past_bound_bytes_ = message.data.size();
      queue_.push_back({std::move(message), true});
      room_.notify_all();
    }
    wake_->notify();
    return true;
  }

  std::optional<WsMessage> try_take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry.past_bound) past_bound_bytes_ -= entry.message.data.size();
    room_.notify_all();
    return std::move(entry.message);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      room_.notify_all();
    }
    wake_->notify();
  }
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // What the messages queued past the bound take, in bytes: the bound is in
  // messages, and these may be large (a scroll-back), so whoever appends
  // them past it holds back while this is high.
  [[nodiscard]] std::size_t past_bound_bytes() const {
    std::lock_guard lock(mutex_);
    return past_bound_bytes_;
  }

 private:
  bool put(std::vector<WsMessage> messages, const std::stop_token& stop,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      std::stop_callback on_stop(stop, [this] {
        std::lock_guard inner(mutex_);
        room_.notify_all();
      });
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return closed_ || queue_.size() < capacity_ || stop.stop_requested(); };
      if (deadline) {
        if (!room_.wait_until(lock, *deadline, ready)) return false;
      } else {
        room_.wait(lock, ready);
      }
      if (closed_ || stop.stop_requested()) return false;
      for (auto& m : messages) queue_.push_back({std::move(m), false});
    }
    wake_->notify();
    return true;
  }

  std::shared_ptr<Wakeup> wake_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  struct Entry {
    WsMessage message;
    bool past_bound = false;
  };
  std::deque<Entry> queue_;
  std::size_t past_bound_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace quaverlin::sharing
