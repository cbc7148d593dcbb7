#pragma once
// Failed sign-ins counted per client address. After `max_failures` failures
// within `window`, that address is slowed until the window of its first
// counted failure has passed: the server reads the credentials at once but
// holds back each answer to it, so guesses cost time (and the waiting
// connections an address may hold bound how many are in flight), while the
// right password signs in at once and only waits for its answer. Every client behind a tunnel shares one
// address: a refusal would lock the user out with the guesser. Addresses
// that stop failing are forgotten.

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

  // Whether answers to `address` are held back now.
  [[nodiscard]] bool slowed(const std::string& address) { return slowed(address, now()); }
  [[nodiscard]] bool slowed(const std::string& address, Clock::time_point now);

  void record_failure(const std::string& address) { record_failure(address, now()); }
  void record_failure(const std::string& address, Clock::time_point now);
  // The right credentials: a few failures before them are forgotten. An
  // address over its count stays slowed until its window has passed, or one
  // sign-in of the user would hand a guesser on the same address a fresh count.
  void record_success(const std::string& address) { record_success(address, now()); }
  void record_success(const std::string& address, Clock::time_point now);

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
