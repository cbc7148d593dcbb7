#pragma once
// One turn per branch of a repository for the work that moves the branch
// here and pushes it to origin: a session merged into its base, a
// promotion, a push of a project's branch. Two of them at once would each
// push the other's merge as its own, and a refused push that puts the
// branch back would take the other's merge away with it.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::environment {

using BranchTurn = runtime::KeyedMutex<std::string>::Guard;

// Waits for the branch's earlier work (of this process) to end; the turn
// lasts as long as the returned guard. Nothing once `stop` is requested.
[[nodiscard]] std::optional<BranchTurn> wait_for_branch_turn(git_repository* repo, std::string_view branch,
                                                             std::stop_token stop);

}  // namespace quaverlin::environment
