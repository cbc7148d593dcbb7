#pragma once
// A value (or a bare signal) sent once and seen by everyone holding a copy:
// the stop signal of a server's accept loop, the answer to one request. Copies
// share one state; the first send wins.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quaverlin::runtime {

template <class T = std::monostate>
class OneShot {
 public:
  using Callback = std::function<void(const T&)>;

  OneShot() : state_(std::make_shared<State>()) {}

  // Sends the value; false when a value was sent already (this one is dropped).
  // Callbacks run on the sending thread, outside the lock.
  bool send(T value = T{}) {
    // A waiter may drop the last other copy the moment it wakes; the local
    // copy keeps the state alive until the callbacks have run.
    const std::shared_ptr<State> state = state_;
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(state->mutex);
      if (state->value) return false;
      state->value.emplace(std::move(value));
      callbacks.swap(state->callbacks);
      state->sent.notify_all();
    }
    for (auto& callback : callbacks) callback(*state->value);
    return true;
  }

  [[nodiscard]] bool sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Blocks until sent.
  T wait() const {
    std::unique_lock lock(state_->mutex);
    state_->sent.wait(lock, [&] { return state_->value.has_value(); });
    return *state_->value;
  }

  // The value when sent within `timeout`, else nothing.
  std::optional<T> wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->sent.wait_for(lock, timeout, [&] { return state_->value.has_value(); })) return std::nullopt;
    return *state_->value;
  }

  // Runs `callback` with the value once sent: at once (on this thread) when it
  // was sent already, else on the sending thread. For code on the io threads,
  // which must not block: post the reaction to the io_context from here.
  void on_send(Callback callback) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) {
        state_->callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback(*state_->value);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable sent;
    std::optional<T> value;
    std::vector<Callback> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::runtime
