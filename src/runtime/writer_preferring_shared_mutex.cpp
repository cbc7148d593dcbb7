/*
 * Turns each lock operation into one call on a single pthread_rwlock_t, which the constructor sets
 * up so that waiting writers go first. The blocking calls hand their error code to check, which
 * throws; the try calls give false for any error. Both unlock calls end in the same pthread
 * function, which releases whichever hold the calling thread has.
 */
#include "runtime/writer_preferring_shared_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace quaverlin::runtime {
namespace {

// As std::shared_mutex does: a lock that cannot be taken (too many readers,
// a thread asking again for what it holds alone) throws.
void check(int error, const char* what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

WriterPreferringSharedMutex::WriterPreferringSharedMutex() {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  // The NONRECURSIVE kind is needed: with plain PTHREAD_RWLOCK_PREFER_WRITER_NP glibc still lets
  // readers pass a waiting writer.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int made = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  // Checked only after the attributes are destroyed, so a throw does not leave them behind.
  check(made, "pthread_rwlock_init");
}

WriterPreferringSharedMutex::~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&lock_); }

void WriterPreferringSharedMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }

bool WriterPreferringSharedMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterPreferringSharedMutex::unlock() { pthread_rwlock_unlock(&lock_); }

void WriterPreferringSharedMutex::lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }

bool WriterPreferringSharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterPreferringSharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace quaverlin::runtime
