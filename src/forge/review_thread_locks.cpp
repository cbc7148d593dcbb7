/*
 * Serializes calls per key: a Guard finds or creates the key's entry, waits on its mutex and drops
 * the entry with its last user, while mutex_ guards the map and the counts.
 */
#include "forge/review_thread_locks.hpp"

#include <cstdint>

namespace quaverlin::forge {

ReviewThreadLocks::Guard::Guard(ReviewThreadLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  ReviewThreadLocks::Entry* entry = nullptr;
  {
    std::lock_guard lock(owner_.mutex_);
    auto& slot = owner_.entries_[key_];
    if (!slot) slot = std::make_unique<ReviewThreadLocks::Entry>();
    entry = slot.get();
    // Counted before the wait, so a leaving holder sees users above 0 and keeps the entry this
    // call points to.
    ++entry->users;
    ++entry->waiting;
  }
  // Waited for without mutex_, which the holder's destructor needs.
  entry->held.lock();
  std::lock_guard lock(owner_.mutex_);
  --entry->waiting;
}

ReviewThreadLocks::Guard::~Guard() {
  std::lock_guard lock(owner_.mutex_);
  const auto found = owner_.entries_.find(key_);
  // Unlocked before the erase, as destroying a held mutex is undefined.
  found->second->held.unlock();
  if (--found->second->users == 0) owner_.entries_.erase(found);
}

std::size_t ReviewThreadLocks::waiting(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  return found == entries_.end() ? 0 : found->second->waiting;
}

std::size_t ReviewThreadLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ReviewThreadLocks& review_thread_locks() {
  static ReviewThreadLocks locks;
  return locks;
}

std::string review_thread_key(const std::string& project_id, std::int64_t pr_number, const std::string& thread_id) {
  return project_id + "\n" + std::to_string(pr_number) + "\n" + thread_id;
}

}  // namespace quaverlin::forge
