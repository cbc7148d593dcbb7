#include "db/write_lock.hpp"

#include <algorithm>

namespace quaverlin::db {

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void WriteGuard::release() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

WriteGuard WriteLock::lock() {
  std::unique_lock lk(mutex_);
  if (!held_) {
    held_ = true;
    return WriteGuard(this);
  }
  Waiter me;
  queue_.push_back(&me);
  me.wake.wait(lk, [&] { return me.granted; });
  return WriteGuard(this);
}

std::optional<WriteGuard> WriteLock::lock(std::stop_token stop) {
  std::unique_lock lk(mutex_);
  if (!held_) {
    held_ = true;
    return WriteGuard(this);
  }
  if (stop.stop_requested()) return std::nullopt;
  Waiter me;
  queue_.push_back(&me);
  lk.unlock();
  {
    // Registered without the mutex held: a stop already requested runs the
    // callback right here, and it takes the mutex itself, so a request cannot
    // slip in between the waiter's test and its sleep.
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard inner(mutex_);
      me.wake.notify_one();
    });
    lk.lock();
    me.wake.wait(lk, [&] { return me.granted || stop.stop_requested(); });
    // Leaving the scope waits for a running callback, which needs the mutex.
    lk.unlock();
  }
  lk.lock();
  if (me.granted) return WriteGuard(this);
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  return std::nullopt;
}

std::optional<WriteGuard> WriteLock::try_lock() {
  std::lock_guard lk(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return WriteGuard(this);
}

void WriteLock::unlock() {
  std::lock_guard lk(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter: nobody can overtake it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->wake.notify_one();
}

}  // namespace quaverlin::db
