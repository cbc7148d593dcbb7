#include "runtime/writer_preferring_shared_mutex.hpp"

namespace quaverlin::runtime {

void WriterPreferringSharedMutex::lock() {
  std::unique_lock guard(mutex_);
  ++writers_waiting_;
  writer_may_enter_.wait(guard, [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool WriterPreferringSharedMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringSharedMutex::unlock() {
  bool writers_next = false;
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    writers_next = writers_waiting_ != 0;
  }
  // The next waiting writer goes first; the readers only when none waits
  // (a writer that goes wakes them when it lets go in turn).
  if (writers_next) {
    writer_may_enter_.notify_one();
  } else {
    readers_may_enter_.notify_all();
  }
}

void WriterPreferringSharedMutex::lock_shared() {
  std::unique_lock guard(mutex_);
  readers_may_enter_.wait(guard, [this] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool WriterPreferringSharedMutex::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

void WriterPreferringSharedMutex::unlock_shared() {
  bool last_out = false;
  {
    std::lock_guard guard(mutex_);
    last_out = --readers_ == 0 && writers_waiting_ != 0;
  }
  if (last_out) writer_may_enter_.notify_one();
}

}  // namespace quaverlin::runtime
