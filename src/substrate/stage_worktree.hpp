#pragma once
// Staging a worktree's whole state into an index in one pass over the
// files: new and modified files are added (ignored ones stay out), deleted
// ones removed; what `add -A` does.
#include <git2.h>

namespace quaverlin::substrate {

// The library's code; on failure the index may be partly staged.
int stage_worktree(git_repository* repo, git_index* index);

}  // namespace quaverlin::substrate
