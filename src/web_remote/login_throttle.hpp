#pragma once
// Failed sign-ins counted per client address. After `max_failures` failures
// within `window`, that address is turned away (HTTP 429) until the window of
// its first counted failure has passed, so credentials cannot be guessed at
// the speed of the network; once it has, the right password gets through and
// wipes the address's count. Addresses that stop failing are forgotten.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quaverlin::web_remote {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(std::size_t max_failures = 10, std::chrono::seconds window = std::chrono::seconds(60),
                         std::size_t max_addresses = 4096, std::function<Clock::time_point()> clock = {});

  // Whether `address` may try now; when not, how long until it may.
  [[nodiscard]] bool allowed(const std::string& address) { return allowed(address, now()); }
  [[nodiscard]] bool allowed(const std::string& address, Clock::time_point now);
  [[nodiscard]] std::chrono::seconds retry_after(const std::string& address) { return retry_after(address, now()); }
  [[nodiscard]] std::chrono::seconds retry_after(const std::string& address, Clock::time_point now);

  void record_failure(const std::string& address) { record_failure(address, now()); }
  void record_failure(const std::string& address, Clock::time_point now);
  // The right credentials: the address starts counting afresh.
  void record_success(const std::string& address);

 private:
  struct Entry {
    Clock::time_point window_start;
    std::size_t failures = 0;
  };
  void forget_expired(Clock::time_point now);
  [[nodiscard]] Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  std::size_t max_failures_;
  std::chrono::seconds window_;
  std::size_t max_addresses_;
  std::function<Clock::time_point()> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quaverlin::web_remote
