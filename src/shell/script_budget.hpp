#pragma once
// The events handed to the web view and not yet run there, held to a bound.
// The emitter's delivery thread takes a share before it hands a script to
// the main thread and the share comes back once the web view has run it, so
// a page that falls behind slows the delivery (and, through the emitter's
// bounded queue, the terminals) instead of piling scripts up on the main
// loop without limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quaverlin::shell {

class ScriptBudget {
 public:
  static constexpr std::size_t kDefaultLimit = 8 * 1024 * 1024;

  explicit ScriptBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Takes `bytes`, waiting while the scripts in flight would pass the limit
  // (one script alone always fits). `give_up` is asked now and then while it
  // waits; false when it said so (nothing is taken then).
  bool take(std::size_t bytes, const std::function<bool()>& give_up);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t in_flight() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t in_flight_ = 0;
};

}  // namespace quaverlin::shell
