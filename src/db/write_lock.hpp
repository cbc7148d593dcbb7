#pragma once
// The one database write lock of the process.
//
// Every INSERT, UPDATE and DELETE, and every writing transaction, runs while
// its caller holds this lock, so the process has one writer at a time and
// SQLite never has to arbitrate between our own connections (a busy wait that
// would serve writers in no particular order). Writers are served strictly in
// the order in which they asked: the lock hands itself directly to the oldest
// waiter. Callers block their thread while they wait; database work runs on
// the runtime's blocking pool, so blocking is the right model here. A waiter
// may give up through a stop token, and then never takes the lock.

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quaverlin::db {

class WriteLock;

// Holds the write lock until destroyed (or released).
class [[nodiscard]] WriteGuard {
 public:
  WriteGuard() = default;
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }

  void release();
  [[nodiscard]] bool holds() const { return lock_ != nullptr; }

 private:
  friend class WriteLock;
  explicit WriteGuard(WriteLock* lock) : lock_(lock) {}
  WriteLock* lock_ = nullptr;
};

class WriteLock {
 public:
  WriteLock() = default;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // Waits, without a time limit, until the lock is this caller's.
  WriteGuard lock();
  // As lock(), but gives up when `stop` is requested first: the caller then
  // leaves the queue without ever holding the lock.
  std::optional<WriteGuard> lock(std::stop_token stop);
  std::optional<WriteGuard> try_lock();

 private:
  friend class WriteGuard;
  struct Waiter {
    std::condition_variable wake;
    std::atomic<bool> granted{false};
    std::atomic<bool> next{false};  // at the front of the queue: spins for the hand-over
  };
  // True once granted, false when stopped first.
  bool wait_for_turn(Waiter& me, const std::stop_token& stop);
  void unlock();
  // Tells the waiter at the front of the queue to start spinning; callers hold `mutex_`.
  void alert_front();

  std::mutex mutex_;
  bool held_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace quaverlin::db
