/*
 * Counts free permits under a mutex; a permit's destructor returns it and wakes one waiter.
 */
#include "app/request_queue.hpp"

namespace quaverlin::app {

// A moved-from permit has a null queue, so each permit is given back once.
RequestQueue::Permit::~Permit() {
  if (queue_ != nullptr) queue_->release();
}

Result<RequestQueue::Permit> RequestQueue::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || free_ > 0; });
  // Checked before the count, so a closed queue refuses even with permits free.
  if (closed_) return fail(AppError::internal("Git provider request queue closed: the application is shutting down"));
  --free_;
  return Permit(this);
}

void RequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t RequestQueue::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

void RequestQueue::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  changed_.notify_one();
}

}  // namespace quaverlin::app
