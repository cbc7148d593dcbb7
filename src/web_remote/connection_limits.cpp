/*
 * Caps the open connections and, among them, those still waiting to sign in. admit records an
 * entry and returns a slot that stands for it; destroying the slot removes the entry, and signing
 * in only takes it out of the waiting counts. The total and per-address waiting counts mirror the
 * waiting flags of the entries, so they change together under the mutex.
 */
#include "web_remote/connection_limits.hpp"

namespace quaverlin::web_remote {

ConnectionSlot::~ConnectionSlot() { limits_->release(id_); }

void ConnectionSlot::signed_in() { limits_->signed_in(id_); }

void ConnectionSlot::on_evict(std::function<void()> evict) { limits_->set_evict(id_, std::move(evict)); }

std::unique_ptr<ConnectionSlot> ConnectionLimits::admit(const std::string& address) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= caps_.max_connections) return nullptr;
    auto same = waiting_by_address_.find(address);
    // An address at its own cap is refused before the eviction below, so it cannot push out
    // another address's connection.
    if (same != waiting_by_address_.end() && same->second >= caps_.max_waiting_per_address) return nullptr;
    if (waiting_ >= caps_.max_waiting) {
      for (auto& [_, entry] : entries_) {
        if (!entry.waiting) continue;
        // The evicted entry leaves the waiting counts now but stays in entries_, and counts as
        // open, until its slot is destroyed.
        stop_waiting(entry);
        evicted = std::move(entry.evict);
        break;
      }
    }
    id = next_id_++;
    entries_.emplace(id, Entry{address, true, {}});
    ++waiting_by_address_[address];
    ++waiting_;
  }
  // Outside the lock: closing may release other slots.
  if (evicted) evicted();
  // shared_from_this needs this object to be owned by a shared_ptr already.
  return std::make_unique<ConnectionSlot>(shared_from_this(), id);
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionLimits::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// The caller holds the mutex. A second call for the same entry does nothing, so release after
// signed_in or an eviction does not subtract twice. A count that reaches zero is erased, which
// keeps old addresses from piling up.
void ConnectionLimits::stop_waiting(Entry& entry) {
  if (!entry.waiting) return;
  entry.waiting = false;
  --waiting_;
  auto count = waiting_by_address_.find(entry.address);
  if (count != waiting_by_address_.end() && --count->second == 0) waiting_by_address_.erase(count);
}

void ConnectionLimits::release(std::uint64_t id) {
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    stop_waiting(it->second);
    evict = std::move(it->second.evict);  // destroyed outside the lock
    entries_.erase(it);
  }
}

void ConnectionLimits::signed_in(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) stop_waiting(it->second);
}

void ConnectionLimits::set_evict(std::uint64_t id, std::function<void()> evict) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.evict = std::move(evict);
}

}  // namespace quaverlin::web_remote
