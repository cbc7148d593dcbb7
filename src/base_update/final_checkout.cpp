#include "base_update/final_checkout.hpp"

#include <git2.h>

#include <optional>

#include "base_update/operations.hpp"
#include "environment/file_history.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// The capture is the one the finalize takes before its checkout, found
// again there as identical. Never fails the update: without the mark only a
// kill is left unexplained.
std::optional<std::string> mark_final_checkout(std::string_view session_id, const fs::path& repo_path,
                                               const fs::path& worktree, const std::string& sid,
                                               std::string_view tip) {
  auto unmarked = [&](std::string_view why) {
    logging::logger(kLogTarget)->warn("substrate base-update: the final checkout of {} goes unmarked: {}", session_id,
                                      why);
    return std::nullopt;
  };
  auto lock = substrate::SessionWriteLock::acquire(repo_path, sid);
  if (!lock) return unmarked(lock.error().text());
  auto wt = environment::open_work_tree_at(worktree);
  if (!wt) return unmarked(wt.error().text());
  auto captured = substrate::worktree::capture_wip(wt->get(), sid, std::nullopt, std::nullopt);
  if (!captured) return unmarked(captured.error().message);
  auto rollback = substrate::worktree::worktree_rollback_for(wt->get(), sid, *captured);
  if (!rollback) return unmarked(rollback.error().message);
  return substrate::checkpoint::mark_line_move_pending(session_id, worktree, tip, *rollback);
}

// Each submodule the base moved gets, in the user's index, the commit the
// rewritten line keeps for it. The checkout records the ones it wrote; where
// the old line held already what the rewritten one keeps (the user kept the
// session's side) it wrote nothing, and the index would still name the
// commit from before the update. Never fails the update: its line has moved.
void record_kept_submodules(const fs::path& repo_path, const fs::path& worktree, const std::string& sid,
                            const substrate::base_update::ReplayPlan& plan, std::string_view tip) {
  auto left = [&](std::string_view why) {
    logging::logger(kLogTarget)->warn("substrate base-update: the index of {} keeps its submodule entries: {}", sid,
                                      why);
  };
  auto lock = substrate::SessionWriteLock::acquire(repo_path, sid);
  if (!lock) return left(lock.error().text());
  auto wt = environment::open_work_tree_at(worktree);
  if (!wt) return left(wt.error().text());
  auto old_base = environment::tree_of_revision(wt->get(), plan.old_base);
  auto new_base = environment::tree_of_revision(wt->get(), plan.new_base);
  auto kept = environment::tree_of_revision(wt->get(), std::string(tip));
  for (const auto* tree : {&old_base, &new_base, &kept}) {
    if (!*tree) return left(tree->error().text());
  }
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw_diff, wt->get(), old_base->get(), new_base->get(), nullptr); rc != 0) {
    return left(environment::git2_error_text(rc));
  }
  GitPtr<git_diff> moved_by_base(raw_diff);
  auto index = environment::open_index(wt->get());
  if (!index) return left(index.error().text());
  bool changed = false;
  for (std::size_t i = 0; i < git_diff_num_deltas(moved_by_base.get()); ++i) {
    const char* path = git_diff_get_delta(moved_by_base.get(), i)->new_file.path;
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, kept->get(), path) != 0) {
      git_error_clear();
      continue;
    }
    GitPtr<git_tree_entry> entry(raw_entry);
    if (git_tree_entry_filemode(entry.get()) != GIT_FILEMODE_COMMIT) continue;
    const git_oid& id = *git_tree_entry_id(entry.get());
    const git_index_entry* now = git_index_get_bypath(index->get(), path, 0);
    if (now != nullptr && now->mode == GIT_FILEMODE_COMMIT && git_oid_equal(&now->id, &id)) continue;
    git_index_entry link{};
    link.path = path;
    link.mode = GIT_FILEMODE_COMMIT;
    link.id = id;
    if (int rc = git_index_add(index->get(), &link); rc != 0) return left(environment::git2_error_text(rc));
    changed = true;
  }
  if (!changed) return;
  if (int rc = git_index_write(index->get()); rc != 0) left(environment::git2_error_text(rc));
}

}  // namespace

substrate::base_update::BaseUpdateResult<substrate::base_update::FinalizedBaseUpdate> finalize_marked(
    std::string_view session_id, const fs::path& repo_path, const fs::path& worktree, const std::string& sid,
    const substrate::base_update::ReplayPlan& plan, std::string_view rewritten_tip) {
  const auto marked = mark_final_checkout(session_id, repo_path, worktree, sid, rewritten_tip);
  auto finalized = substrate::base_update::finalize_base_update(repo_path, worktree, plan, rewritten_tip);
  // Whole either way: moved with its line, or put back by the finalize.
  if (marked) substrate::checkpoint::clear_line_move_pending(worktree, *marked);
  if (finalized) record_kept_submodules(repo_path, worktree, sid, plan, rewritten_tip);
  return finalized;
}

}  // namespace quaverlin::base_update
