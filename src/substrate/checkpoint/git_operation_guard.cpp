/*
 * Maps the state libgit2 reads from the repository's git folder to success when idle, or else to
 * one invalid-operation error naming what is in progress.
 */
#include "substrate/checkpoint/git_operation_guard.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::checkpoint {

Result<void> refuse_during_git_operation(git_repository* repo, std::string_view doing) {
  const char* what = nullptr;
  switch (git_repository_state(repo)) {
    case GIT_REPOSITORY_STATE_NONE:
      return {};
    case GIT_REPOSITORY_STATE_MERGE:
      what = "A merge";
      break;
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE:
    // `git am` works in the same rebase-apply folder as a rebase, so a stopped mailbox is reported
    // as a rebase.
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX:
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE:
      what = "A rebase";
      break;
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
      what = "A cherry-pick";
      break;
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
      what = "A revert";
      break;
    // A bisect lands here, as does any state not listed above: it refuses too, and `what` is never
    // null when formatted.
    default:
      what = "A git operation";
      break;
  }
  return fail(AppError::invalid_operation(
      fmt::format("{} is in progress in the session's worktree: complete or abort it before {}.", what, doing)));
}

}  // namespace quaverlin::substrate::checkpoint
