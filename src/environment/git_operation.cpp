/*
 * Reduces the library's repository state to a GitOperation, then words it for people or turns it
 * into a refusal. Both refusals and the state name go through git_operation_in_progress, so its
 * switch is the one place where a library state gets its meaning. The answer is taken anew on each
 * call and nothing is kept or locked, so it describes only the moment of the check.
 */
#include "environment/git_operation.hpp"

#include <fmt/format.h>

namespace quaverlin::environment {

GitOperation git_operation_in_progress(git_repository* repo) {
  switch (git_repository_state(repo)) {
    case GIT_REPOSITORY_STATE_NONE: return GitOperation::none;
    case GIT_REPOSITORY_STATE_MERGE: return GitOperation::merge;
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return GitOperation::rebase;
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return GitOperation::cherry_pick;
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return GitOperation::revert;
    // Bisect and mailbox states land here, as would any value without a case above, so an
    // unfamiliar state refuses work instead of passing for none.
    default: return GitOperation::other;
  }
}

std::string repository_state_name(git_repository* repo) {
  switch (git_operation_in_progress(repo)) {
    case GitOperation::merge: return "merge";
    case GitOperation::rebase: return "rebase";
    case GitOperation::cherry_pick: return "cherry_pick";
    case GitOperation::revert: return "revert";
    case GitOperation::none:
    case GitOperation::other: break;
  }
  return "clean";
}

std::string_view git_operation_name(GitOperation operation) {
  switch (operation) {
    case GitOperation::merge: return "A merge";
    case GitOperation::rebase: return "A rebase";
    case GitOperation::cherry_pick: return "A cherry-pick";
    case GitOperation::revert: return "A revert";
    case GitOperation::none:
    case GitOperation::other: break;
  }
  return "A git operation";
}

Result<void> refuse_during_git_operation(git_repository* repo, std::string_view doing) {
  const GitOperation operation = git_operation_in_progress(repo);
  if (operation == GitOperation::none) return {};
  return fail(AppError::invalid_operation(fmt::format(
      "{} is in progress in the session's worktree: complete or abort it before {}.", git_operation_name(operation),
      doing)));
}

Result<void> refuse_step_during_git_operation(git_repository* repo, std::string_view doing) {
  const GitOperation operation = git_operation_in_progress(repo);
  if (operation == GitOperation::none) return {};
  // A merge gets its own wording because it ends by being completed, whereas the rest are told to
  // continue or abort; `other` reaches the message below as "A git operation is in progress".
  if (operation == GitOperation::merge) {
    return fail(AppError::invalid_operation(
        fmt::format("{} is in progress: resolve its conflicts and complete the merge (or abort it) instead of {}",
                    git_operation_name(operation), doing)));
  }
  return fail(AppError::invalid_operation(fmt::format("{} is in progress: continue or abort it instead of {}",
                                                      git_operation_name(operation), doing)));
}

}  // namespace quaverlin::environment
