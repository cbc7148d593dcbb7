#pragma once
// Finishing or abandoning a merge or rebase that stopped in a work tree.

#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Commits the resolved index on HEAD with MERGE_HEAD as second parent
// (message as given, else "Merge into <head>"), clears the merge state and
// the merge-tool scratch folders. Fails with "Cannot complete merge:
// unresolved conflicts remain." while a conflict is left, refuses a HEAD on
// a ref that is not a branch of the work tree (`is_work_tree_branch`), and
// a settled file that still holds conflict markers neither side of its
// conflict (the index's record of it) had.
Result<std::string> complete_merge(git_repository* repo, const std::optional<std::string>& message);

// Puts the paths the merge changed (staged or conflicted) back to HEAD in
// the index and the work tree, like `git merge --abort`: edits to files the
// merge never touched and untracked files stay. Then clears the merge state.
// Refuses with "No merge in progress" otherwise, so a stray call never
// discards work, and refuses, touching nothing, when HEAD is no longer the
// commit the merge started from (ORIG_HEAD): going back to a HEAD that moved
// would keep part of the merge.
Result<void> abort_merge(git_repository* repo);

// `git rebase --abort`, once the rebase's files pass `check_stopped_rebase`.
Result<void> abort_rebase(git_repository* repo);

// `git rebase --continue` without an editor, once no staged file holds new
// conflict markers and the rebase's files pass `check_stopped_rebase`;
// returns git's output.
Result<std::string> continue_rebase(git_repository* repo);

}  // namespace quaverlin::environment
