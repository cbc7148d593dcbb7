#pragma once
// Moving a session worktree onto other history without losing anything: a
// restore starts a new line at a checkpoint, a switch attaches the worktree
// to an existing line; both capture uncommitted work first and never move or
// delete an existing line.
#include <filesystem>
#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "substrate/worktree/checkpoint_staging.hpp"
#include "substrate/worktree/restore_rollback.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/worktree/worktree_error.hpp"

namespace quaverlin::substrate::worktree {

// The new line's id. `held`, when given, receives the session's write lock,
// still held: what the caller restores with the files goes in before
// another writer sees them.
WorktreeResult<std::string> restore_worktree_to_checkpoint(const std::filesystem::path& bare,
                                                           const std::filesystem::path& root, std::string_view sid,
                                                           std::string_view target_hex,
                                                           std::optional<std::filesystem::path>* recovery_folder = nullptr,
                                                           std::optional<SessionWriteLock>* held = nullptr,
                                                           const BeforeCheckout& before_checkout = {});
WorktreeResult<void> switch_worktree_line(const std::filesystem::path& bare, const std::filesystem::path& root,
                                          std::string_view sid, const std::string& line_ref,
                                          const BeforeCheckout& before_checkout = {});

// What puts the worktree back if the restore fails: the capture just
// taken (else HEAD) and the index as it is now.
WorktreeResult<WorktreeRollback> worktree_rollback_for(git_repository* worktree_repo, std::string_view sid,
                                                       const std::optional<WipCapture>& captured);

// Starts the line `line_id` at `at` and attaches the worktree's HEAD to it;
// the line is removed again when HEAD cannot follow.
WorktreeResult<void> attach_new_line(git_repository* bare, git_repository* worktree_repo, std::string_view sid,
                                     std::string_view line_id, const git_oid& at, std::string_view what);

// The tree the capture before a restore found on disk (`rollback`'s files),
// read through `capture_repo`, for a checkout over the capture index that
// looks only at the paths the target changes; none where a file kept
// changing while the capture read it (the disk may hold something else
// there) or the tree cannot be read.
environment::GitPtr<git_tree> tree_found_on_disk(git_repository* capture_repo, const WorktreeRollback& rollback,
                                                 const std::optional<WipCapture>& captured);

}  // namespace quaverlin::substrate::worktree
