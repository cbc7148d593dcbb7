/*
 * Keeps one entry per client address, with the time of its first counted failure and the failures
 * since. The window is fixed: later failures raise the count but do not extend it. An expired
 * entry goes when its address is next looked at, or in a sweep when a new address finds the map
 * full.
 */
#include "web_remote/login_throttle.hpp"

#include <algorithm>

namespace quaverlin::web_remote {

LoginThrottle::LoginThrottle(std::size_t max_failures, std::chrono::seconds window, std::size_t max_addresses,
                             std::function<Clock::time_point()> clock)
    : max_failures_(max_failures), window_(window), max_addresses_(max_addresses), clock_(std::move(clock)) {}

bool LoginThrottle::slowed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  if (now - it->second.window_start >= window_) {
    entries_.erase(it);
    return false;
  }
  // With a limit of 10 and a window of 60 seconds, an address whose first failure is at second 0
  // and tenth at second 27 is slowed from 27 until 60.
  return it->second.failures >= max_failures_;
}

void LoginThrottle::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it != entries_.end() && now - it->second.window_start >= window_) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // The sweep visits the whole map, so it runs only when room is needed.
    if (entries_.size() >= max_addresses_) forget_expired(now);
    // Still full of live entries: the oldest window goes, so memory stays
    // bounded whatever the number of addresses trying.
    if (entries_.size() >= max_addresses_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.window_start < b.second.window_start;
      });
      entries_.erase(oldest);
    }
    // Starts at zero because the increment below counts this failure for new and known addresses
    // alike.
    it = entries_.emplace(address, Entry{now, 0}).first;
  }
  ++it->second.failures;
}

void LoginThrottle::record_success(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (now - it->second.window_start >= window_ || it->second.failures < max_failures_) entries_.erase(it);
}

// The caller must hold the mutex; locking it again here would deadlock.
void LoginThrottle::forget_expired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.window_start >= window_; });
}

}  // namespace quaverlin::web_remote
