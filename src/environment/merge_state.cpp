/*
 * Reads the conflicted files first and gives up if that fails, then pairs them, even when none,
 * with the state's name.
 */
#include "environment/merge_state.hpp"

#include "environment/conflicts.hpp"
#include "environment/git_operation.hpp"

namespace quaverlin::environment {

Result<MergeState> get_merge_state(git_repository* repo) {
  auto conflicts = list_conflicted_files(repo);
  if (!conflicts) return fail(conflicts.error());
  return MergeState{repository_state_name(repo), std::move(*conflicts)};
}

}  // namespace quaverlin::environment
