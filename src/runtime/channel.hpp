#pragma once
// A queue between threads: any number of senders and receivers, bounded
// (senders wait while it is full) or unbounded. Copies share one queue.
// Closing stops sending at once; receivers still get what was queued and then
// learn that the channel is closed. Wake-ups happen under the lock, so a
// thread may drop its channel the moment it wakes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quaverlin::runtime {

enum class SendResult { sent, full, closed };

template <class T>
class Channel {
 public:
  // No capacity: unbounded. A capacity of 0 counts as 1: there is no
  // hand-over without a queue.
  explicit Channel(std::optional<std::size_t> capacity = std::nullopt) : state_(std::make_shared<State>()) {
    if (capacity && *capacity == 0) capacity = 1;
    state_->capacity = capacity;
  }

  // Waits while the channel is full; false when it is (or gets) closed.
  bool send(T value) { return send_until(std::move(value), std::nullopt) == SendResult::sent; }

  // Never waits.
  SendResult try_send(T value) { return send_until(std::move(value), std::chrono::steady_clock::now()); }

  // Waits at most `timeout` for room.
  SendResult send_for(T value, std::chrono::milliseconds timeout) {
    return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // The next value; waits while the channel is empty and open. Nothing once
  // it is closed and drained.
  std::optional<T> receive() { return receive_until(std::nullopt); }

  // The next value if one is queued now.
  std::optional<T> try_receive() { return receive_until(std::chrono::steady_clock::now()); }

  // Waits at most `timeout`; nothing on time-out or when closed and drained.
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    return receive_until(std::chrono::steady_clock::now() + timeout);
  }

  // Wakes every waiting sender (they fail) and receiver (they drain, then
  // get nothing).
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->not_empty.notify_all();
      state_->not_full.notify_all();
    }
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  struct State {
    mutable std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::optional<std::size_t> capacity;
    bool closed = false;

    [[nodiscard]] bool has_room() const { return !capacity || queue.size() < *capacity; }
  };

  template <class Ready>
  static bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Deadline deadline,
                         Ready ready) {
    if (!deadline) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, *deadline, ready);
  }

  SendResult send_until(T value, Deadline deadline) {
    {
      std::unique_lock lock(state_->mutex);
      const bool ready = wait_until(state_->not_full, lock, deadline,
                                    [&] { return state_->closed || state_->has_room(); });
      if (state_->closed) return SendResult::closed;
      if (!ready) return SendResult::full;
      state_->queue.push_back(std::move(value));
      state_->not_empty.notify_one();
    }
    return SendResult::sent;
  }

  std::optional<T> receive_until(Deadline deadline) {
    std::optional<T> value;
    {
      std::unique_lock lock(state_->mutex);
      wait_until(state_->not_empty, lock, deadline, [&] { return state_->closed || !state_->queue.empty(); });
      if (state_->queue.empty()) return std::nullopt;
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->not_full.notify_one();
    }
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::runtime
