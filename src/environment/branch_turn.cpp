#include "environment/branch_turn.hpp"

#include <chrono>

namespace quaverlin::environment {

namespace {

runtime::KeyedMutex<std::string>& turns() {
  static runtime::KeyedMutex<std::string> table;
  return table;
}

// A stop request is seen within this much of the wait.
constexpr std::chrono::milliseconds kStopCheck{100};

}  // namespace

std::optional<BranchTurn> wait_for_branch_turn(git_repository* repo, std::string_view branch, std::stop_token stop) {
  // Keyed by the repository's common folder: its worktrees move the same
  // branches. A branch name holds no line break.
  std::string key(git_text(git_repository_commondir(repo)));
  key += '\n';
  key += branch;
  while (!stop.stop_requested()) {
    if (auto turn = turns().try_lock_for(key, kStopCheck)) return turn;
  }
  return std::nullopt;
}

}  // namespace quaverlin::environment
