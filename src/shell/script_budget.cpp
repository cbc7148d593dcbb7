#include "shell/script_budget.hpp"

#include <algorithm>

namespace quaverlin::shell {
namespace {

// How often a wait asks whether to give up (the window closing).
constexpr std::chrono::milliseconds kGiveUpCheck{50};

}  // namespace

bool ScriptBudget::take(std::size_t bytes, const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  while (in_flight_ > 0 && in_flight_ + bytes > limit_) {
    if (give_up && give_up()) return false;
    room_.wait_for(lock, kGiveUpCheck);
  }
  in_flight_ += bytes;
  return true;
}

void ScriptBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= std::min(bytes, in_flight_);
  }
  room_.notify_all();
}

std::size_t ScriptBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

}  // namespace quaverlin::shell
