#pragma once
// What a restore needs to put a worktree back as it was when its checkout
// fails half-way: the commit holding the worktree's files (the capture taken
// first, else HEAD) and the exact bytes of the user's index.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "substrate/worktree/worktree_error.hpp"

namespace quaverlin::substrate::worktree {

struct WorktreeRollback {
  git_oid files{};
  std::string index_path;
  std::optional<std::string> index_bytes;  // none: there was no index file
};

// `files` is the capture of the worktree (or HEAD when there was nothing to
// capture); the index is read now.
std::optional<WorktreeRollback> prepare_worktree_rollback(git_repository* worktree_repo, const git_oid& files);

// Checks `files` out again and writes the index back byte for byte; logs
// what it could not put back (the restore's own error is what the caller
// answers).
void roll_worktree_back(git_repository* worktree_repo, const WorktreeRollback& rollback, std::string_view sid);

// The end of a restore that failed after its checkout began: the worktree
// is rolled back, then the ignored files the checkout moved into `rescued`
// (which no capture holds) go back to their places. Returns the restore's
// `error`, naming the folder when something stayed in it.
SubstrateWorktreeError roll_restore_back(git_repository* worktree_repo, const WorktreeRollback& rollback,
                                         std::string_view sid, SubstrateWorktreeError error,
                                         const std::optional<std::filesystem::path>& rescued);

}  // namespace quaverlin::substrate::worktree
