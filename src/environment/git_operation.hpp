#pragma once
// The git operation a work tree is in the middle of (a merge, a rebase, a
// cherry-pick, a revert stopped there), as git's own files record it, and the
// refusals of what must not run beside one.

#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

enum class GitOperation {
  none,
  merge,
  // Plain, interactive or merge rebase.
  rebase,
  // A cherry-pick or a cherry-pick sequence.
  cherry_pick,
  // A revert or a revert sequence.
  revert,
  // Anything else git is in the middle of: a bisect, a mailbox application.
  other,
};

GitOperation git_operation_in_progress(git_repository* repo);

// "clean", "merge", "revert", "cherry_pick" or "rebase"; "clean" for every
// other operation, a bisect or a mailbox application included.
std::string repository_state_name(git_repository* repo);

// "A merge", "A rebase", "A cherry-pick", "A revert", "A git operation".
std::string_view git_operation_name(GitOperation operation);

// Refuses `doing` ("saving a checkpoint", "restoring a checkpoint") while
// the session's worktree `repo` is in the middle of a git operation, whose
// conflicts and the commit it would make are in git's own files, which no
// checkpoint holds, and which ends against the HEAD it stopped on:
// "A merge is in progress in the session's worktree: complete or abort it
// before <doing>." (a rebase, a cherry-pick, a revert, or another git
// operation likewise).
Result<void> refuse_during_git_operation(git_repository* repo, std::string_view doing);

// Refuses a step from HEAD (`doing`: "committing", "merging") while the work
// tree `repo` is in the middle of a git operation, which has the work tree,
// HEAD and the index in its hands: "A merge is in progress: resolve its
// conflicts and complete the merge (or abort it) instead of <doing>", and
// for the others "A rebase is in progress: continue or abort it instead of
// <doing>" (a cherry-pick, a revert, or another git operation likewise).
Result<void> refuse_step_during_git_operation(git_repository* repo, std::string_view doing);

}  // namespace quaverlin::environment
