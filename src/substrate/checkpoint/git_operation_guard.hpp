#pragma once
// A merge, rebase or cherry-pick stopped in a session's worktree keeps its
// conflicts and the commit it would make in git's own files, which no
// checkpoint holds, and it ends against the HEAD it stopped on. Nothing that
// moves the session's line (a checkpoint saved, a checkpoint restored) runs
// beside it.
#include <string_view>

#include "error/app_error.hpp"

struct git_repository;

namespace quaverlin::substrate::checkpoint {

// Refuses `doing` ("saving a checkpoint", "restoring a checkpoint") while
// the work tree `repo` is in the middle of a git operation: "A merge is in
// progress in the session's worktree: complete or abort it before <doing>."
// (a rebase, a cherry-pick, a revert, or another git operation likewise).
Result<void> refuse_during_git_operation(git_repository* repo, std::string_view doing);

}  // namespace quaverlin::substrate::checkpoint
