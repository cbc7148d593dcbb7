#pragma once
// A read-write lock on which a writer that waits goes before the readers that
// come after it. std::shared_mutex leaves that order open (on Linux readers
// go first), so a stream of overlapping readers can keep a writer out for as
// long as the stream lasts; here a reader that arrives while a writer waits
// waits too, and a writer is held up only by the readers already in. It is
// glibc's read-write lock in its writer-preferring kind, which gives exactly
// that order.
//
// It meets the standard's SharedMutex requirements: std::unique_lock and
// std::shared_lock take it as they take std::shared_mutex. Not recursive: a
// thread that holds it shared and asks again can wait behind a writer that
// waits for that very thread.

#include <pthread.h>

namespace quaverlin::runtime {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex();
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;
  ~WriterPreferringSharedMutex();

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  // False also while a writer waits, not only while one holds it.
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace quaverlin::runtime
