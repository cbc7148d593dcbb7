#include "db/write_lock.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quaverlin::db {
namespace {

// How long the waiter at the front of the queue spins before it sleeps. A
// write holds the lock for tens of microseconds; waking a sleeping thread
// costs about as much, and would be paid once per write under contention.
constexpr auto kSpinLimit = std::chrono::microseconds(500);

// Yielding rather than a pause instruction: under a hypervisor a pause loop
// gets the virtual CPU descheduled, which costs more than it saves.
inline void cpu_relax() { std::this_thread::yield(); }

}  // namespace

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
  auto guard = lock(std::stop_token{});
  return std::move(*guard);  // a token that never stops: always granted
}

std::optional<WriteGuard> WriteLock::lock(std::stop_token stop) {
  std::unique_lock lk(mutex_);
  if (!held_) {
    held_ = true;
    return WriteGuard(this);
  }
  if (stop.stop_requested()) return std::nullopt;
  Waiter me;
  me.next.store(queue_.empty());
  queue_.push_back(&me);
  lk.unlock();
  bool granted = false;
  {
    // Registered without the mutex held: a stop already requested runs the
    // callback right here, and it takes the mutex itself, so a request cannot
    // slip in between the waiter's test and its sleep. It is destroyed before
    // the mutex is taken again: its destructor waits for a callback running
    // on the stopping thread, and that callback may be waiting for the mutex.
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard inner(mutex_);
      me.wake.notify_one();
    });
    granted = wait_for_turn(me, stop);
  }
  if (granted) return WriteGuard(this);
  lk.lock();
  if (me.granted.load()) return WriteGuard(this);  // granted as the stop came
  const bool was_front = queue_.front() == &me;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  if (was_front) alert_front();
  return std::nullopt;
}

bool WriteLock::wait_for_turn(Waiter& me, const std::stop_token& stop) {
  for (;;) {
    // Next in line: spin for the hand-over instead of sleeping through it.
    // The grant needs no mutex, so a spinning waiter takes over at once.
    if (me.next.load(std::memory_order_acquire)) {
      const auto until = std::chrono::steady_clock::now() + kSpinLimit;
      for (int i = 1;; ++i) {
        if (me.granted.load(std::memory_order_acquire)) return true;
        if (stop.stop_requested()) return false;
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        cpu_relax();
      }
    }
    std::unique_lock lk(mutex_);
    me.next.store(false);  // spun out (or never asked to spin): sleep until granted
    me.wake.wait(lk, [&] { return me.granted.load() || me.next.load() || stop.stop_requested(); });
    if (me.granted.load()) return true;
    if (stop.stop_requested()) return false;
  }
}

std::optional<WriteGuard> WriteLock::try_lock() {
  std::lock_guard lk(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return WriteGuard(this);
}

void WriteLock::alert_front() {
  if (queue_.empty() || queue_.front()->next.load()) return;
  queue_.front()->next.store(true, std::memory_order_release);
  queue_.front()->wake.notify_one();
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
  // Wake before granting: a spinning waiter returns, and its Waiter is gone,
  // the moment it sees `granted`; a sleeping one checks `granted` only once
  // this mutex is released.
  next->wake.notify_one();
  next->granted.store(true, std::memory_order_release);
  // The waiter after it starts spinning now, while the new holder writes.
  alert_front();
}

}  // namespace quaverlin::db
