/*
 * Records what a worktree needs to return to its earlier state and applies that record when a
 * restore fails. prepare_worktree_rollback has to run before the checkout, since it reads the
 * index file as it is at that moment. roll_restore_back then drives the undo: roll_worktree_back
 * puts back the files and the index, and the ignored files return last.
 */
#include "substrate/worktree/restore_rollback.hpp"

#include "environment/repository.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "substrate/worktree/checkout.hpp"

namespace quaverlin::substrate::worktree {

namespace fs = std::filesystem;
using environment::GitPtr;

std::optional<WorktreeRollback> prepare_worktree_rollback(git_repository* worktree_repo, const git_oid& files) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, worktree_repo) != 0) return std::nullopt;
  GitPtr<git_index> index(raw);
  const char* path = git_index_path(index.get());
  // An index without a path lives in memory alone, so there would be no file to put back.
  if (path == nullptr) return std::nullopt;
  WorktreeRollback out{files, path, std::nullopt};
  std::error_code ec;
  // An absent file is a valid state and leaves `index_bytes` empty, which later means "remove the
  // index"; a file that exists but cannot be read refuses the rollback.
  if (fs::exists(out.index_path, ec)) {
    auto bytes = files::read_file(out.index_path);
    if (!bytes) return std::nullopt;
    out.index_bytes = std::move(*bytes);
  }
  return out;
}

void roll_worktree_back(git_repository* worktree_repo, const WorktreeRollback& rollback, std::string_view sid) {
  auto logger = logging::logger("quaverlin_lib::substrate::worktree");
  git_object* target = nullptr;
  if (int rc = git_object_lookup(&target, worktree_repo, &rollback.files, GIT_OBJECT_COMMIT); rc != 0) {
    logger->error("substrate restore of {}: the worktree could not be put back: {}", sid, environment::git2_error_text(rc));
    return;
  }
  GitPtr<git_object> owned(target);
  std::string screen_error;
  std::optional<fs::path> recovery;
  // A failed checkout is logged without returning, so the index is still put back.
  if (int rc = checkout_captured_forced(worktree_repo, target, screen_error, recovery); rc != 0) {
    logger->error("substrate restore of {}: the worktree could not be put back: {}", sid,
                  screen_error.empty() ? environment::git2_error_text(rc) : screen_error);
  }
  if (recovery) {
    logger->warn("substrate restore of {}: ignored files in the way of putting the worktree back were moved to {}", sid,
                 recovery->string());
  }
  std::error_code ec;
  // This follows the checkout because a checkout updates the index file; in the other order the
  // saved bytes would be overwritten.
  if (!rollback.index_bytes) {
    fs::remove(rollback.index_path, ec);
  } else if (auto r = files::write_file_atomic(rollback.index_path, *rollback.index_bytes); !r) {
    logger->error("substrate restore of {}: the index could not be put back: {}", sid, r.error().text());
  }
  // The handle's cached index would otherwise write the checkout's entries over it.
  git_index* raw = nullptr;
  if (git_repository_index(&raw, worktree_repo) == 0) {
    git_index_read(raw, 1);
    git_index_free(raw);
  }
}

SubstrateWorktreeError roll_restore_back(git_repository* worktree_repo, const WorktreeRollback& rollback,
                                         std::string_view sid, SubstrateWorktreeError error,
                                         const std::optional<fs::path>& rescued) {
  // The tracked files come first: the forced checkout could otherwise find the returned ignored
  // files in its way and move them out again.
  roll_worktree_back(worktree_repo, rollback, sid);
  if (!rescued) return error;
  const char* workdir = git_repository_workdir(worktree_repo);
  if (workdir != nullptr) {
    auto back = put_recovered_back(fs::path(workdir), *rescued);
    if (back) return error;
    logging::logger("quaverlin_lib::substrate::worktree")
        ->warn("substrate restore of {}: ignored files in the way could not all be put back: {}", sid, back.error());
  }
  // Reached when there is no working directory or some files stayed behind, so the error names the
  // folder holding them.
  return with_rescue_note(std::move(error), rescued);
}

}  // namespace quaverlin::substrate::worktree
