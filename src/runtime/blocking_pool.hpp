#pragma once
// A fixed set of threads taking blocking work (git, files, the database) in
// the order it was posted. New work wakes the thread that went idle last:
// its processor and caches are the warmest, and the threads idle longest stay
// asleep. Work of bounded length only: a loop that lives as
// long as a terminal or a server would hold a thread for good and takes a
// thread of its own instead (Runtime::spawn_detached_thread).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quaverlin::runtime {

class BlockingPool {
 public:
  using Work = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins (see stop).
  ~BlockingPool();

  // Queues `work`; false once the pool is stopping (the work is dropped).
  // Work must not throw: Runtime wraps what it posts.
  bool post(Work work);

  // Takes no more work and drops what hasn't started; each thread ends after
  // the work in its hands. Waits up to `limit` for that and returns whether
  // every thread ended; threads still busy are left to finish on their own.
  bool stop(std::chrono::milliseconds limit);

  [[nodiscard]] std::size_t thread_count() const { return threads_.size(); }
  // Work queued and not yet started.
  [[nodiscard]] std::size_t queued() const;

 private:
  // A thread waiting for work, on its own wake so that one post wakes the
  // one thread it chose. `woken` is set, under the pool's mutex, by whoever
  // takes it off the idle list.
  struct IdleThread {
    std::condition_variable wake;
    bool woken = false;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable thread_ended;
    std::deque<Work> queue;
    // The threads waiting for work, the one that went idle last at the back.
    std::vector<IdleThread*> idle;
    bool stopping = false;
    std::size_t running_threads = 0;
  };
  static void work_loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace quaverlin::runtime
