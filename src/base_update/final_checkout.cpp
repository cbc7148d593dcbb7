#include "base_update/final_checkout.hpp"

#include <optional>

#include "base_update/operations.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;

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

}  // namespace

substrate::base_update::BaseUpdateResult<substrate::base_update::FinalizedBaseUpdate> finalize_marked(
    std::string_view session_id, const fs::path& repo_path, const fs::path& worktree, const std::string& sid,
    const substrate::base_update::ReplayPlan& plan, std::string_view rewritten_tip) {
  const auto marked = mark_final_checkout(session_id, repo_path, worktree, sid, rewritten_tip);
  auto finalized = substrate::base_update::finalize_base_update(repo_path, worktree, plan, rewritten_tip);
  // Whole either way: moved with its line, or put back by the finalize.
  if (marked) substrate::checkpoint::clear_line_move_pending(worktree, *marked);
  return finalized;
}

}  // namespace quaverlin::base_update
