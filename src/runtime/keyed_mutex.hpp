#pragma once
// One lock per key (per session, per project), created on first use and freed
// when nobody holds or waits for it, so the table stays as small as the set of
// keys in use. A guard may be released on another thread than the one that
// took it (a handler chain hopping between io threads).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quaverlin::runtime {

template <class Key, class Hash = std::hash<Key>>
class KeyedMutex {
  struct Entry {
    std::condition_variable released;
    bool held = false;
    std::size_t users = 0;  // the holder and the waiters
  };
  using Table = std::unordered_map<Key, std::unique_ptr<Entry>, Hash>;

 public:
  // Holds the lock of one key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(key_);
    }
    [[nodiscard]] const Key& key() const { return key_; }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Key key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    Key key_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Blocks until the key's lock is free.
  Guard lock(const Key& key) {
    std::unique_lock lock(mutex_);
    Entry& entry = enter(key);
    entry.released.wait(lock, [&] { return !entry.held; });
    entry.held = true;
    return Guard{this, key};
  }

  // The lock when it is free now, else nothing.
  std::optional<Guard> try_lock(const Key& key) { return try_lock_for(key, std::chrono::milliseconds{0}); }

  // Waits at most `timeout` for the key's lock.
  std::optional<Guard> try_lock_for(const Key& key, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    Entry& entry = enter(key);
    if (!entry.released.wait_for(lock, timeout, [&] { return !entry.held; })) {
      leave(key);
      return std::nullopt;
    }
    entry.held = true;
    return Guard{this, key};
  }

  // Lockers waiting for the key's lock now (its holder not counted).
  [[nodiscard]] std::size_t waiting(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto found = table_.find(key);
    if (found == table_.end()) return 0;
    return found->second->users - (found->second->held ? 1 : 0);
  }

  // Keys held or waited for.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }

 private:
  // Both with mutex_ held.
  Entry& enter(const Key& key) {
    auto& slot = table_[key];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    return *slot;
  }
  void leave(const Key& key) {
    auto found = table_.find(key);
    if (found != table_.end() && --found->second->users == 0) table_.erase(found);
  }

  void release(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = table_.find(key);
    if (found == table_.end()) return;
    found->second->held = false;
    found->second->released.notify_one();
    leave(key);
  }

  mutable std::mutex mutex_;
  Table table_;
};

}  // namespace quaverlin::runtime
