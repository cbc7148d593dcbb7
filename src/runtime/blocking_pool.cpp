#include "runtime/blocking_pool.hpp"

#include <chrono>

namespace quaverlin::runtime {

namespace {
// The pool whose thread this is, if any: a work item that stops its own pool
// must not wait for (or join) the thread it runs on.
thread_local const void* current_pool = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  shared_->running_threads = threads;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread holds the shared part, so one that outlives the pool (stuck
    // in its work at shutdown) never touches freed memory.
    threads_.emplace_back([shared = shared_] { work_loop(shared); });
  }
}

BlockingPool::~BlockingPool() { stop(std::chrono::hours(24 * 365)); }

void BlockingPool::work_loop(const std::shared_ptr<Shared>& shared) {
  current_pool = shared.get();
  IdleThread self;
  while (true) {
    Work work;
    {
      std::unique_lock lock(shared->mutex);
      // The queue is looked at under the mutex before this thread goes on the
      // idle list, and a post takes a thread off that list under the same
      // mutex: work is never left queued while a listed thread sleeps.
      while (!shared->stopping && shared->queue.empty()) {
        self.woken = false;
        shared->idle.push_back(&self);
        self.wake.wait(lock, [&] { return self.woken || shared->stopping; });
        if (!self.woken) std::erase(shared->idle, &self);
      }
      if (shared->stopping) break;
      work = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    work();
  }
  std::lock_guard lock(shared->mutex);
  --shared->running_threads;
  shared->thread_ended.notify_all();
}

bool BlockingPool::post(Work work) {
  IdleThread* chosen = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return false;
    shared_->queue.push_back(std::move(work));
    if (!shared_->idle.empty()) {
      chosen = shared_->idle.back();
      shared_->idle.pop_back();
      chosen->woken = true;
    }
    // Told while the mutex is held: the chosen thread cannot see `woken`,
    // leave, and end (taking its wake with it) before the call is made.
    if (chosen != nullptr) chosen->wake.notify_one();
  }
  return true;
}

bool BlockingPool::stop(std::chrono::milliseconds limit) {
  const std::size_t callers = current_pool == shared_.get() ? 1 : 0;
  if (stopped_) {
    std::lock_guard lock(shared_->mutex);
    return shared_->running_threads <= callers;
  }
  stopped_ = true;
  std::deque<Work> dropped;
  bool all_ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    for (IdleThread* thread : shared_->idle) thread->wake.notify_one();
    all_ended = shared_->thread_ended.wait_for(lock, limit, [&] { return shared_->running_threads <= callers; });
  }
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (all_ended && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  // Dropped work is destroyed here, outside the lock: its destructors may
  // complete futures that other threads wait on.
  dropped.clear();
  return all_ended;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

}  // namespace quaverlin::runtime
