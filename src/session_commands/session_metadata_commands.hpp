#pragma once
// Commands that change one session's stored metadata ("sessions:updated")
// or read its closed verdict.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"
#include "session_registry/branch_rules.hpp"

namespace quaverlin::session_commands {

Result<void> close_session(app::AppState& state, const std::string& session_id);
Result<void> rename_session(app::AppState& state, const std::string& session_id, const std::string& title);
Result<void> update_session_model(app::AppState& state, const std::string& session_id, const std::string& model);
Result<void> clear_session_pr(app::AppState& state, const std::string& session_id);
// Records the session's pull request (number and URL; both absent clear it)
// in its substrate metadata as every metadata change goes: origin's
// substrate refs fetched first, the session's refs pushed when the document
// changed. Best effort: failures are logged, headed by `label`.
void update_substrate_pr_metadata(app::AppState& state, const std::string& session_id,
                                  std::optional<std::int64_t> pr_number, std::optional<std::string> pr_url,
                                  std::string_view label);
// Records a branch name for the session without checking it or touching git.
Result<void> persist_session_branch(app::AppState& state, const std::string& session_id,
                                    const std::string& branch_name);
// A new branch name for the session: checked, then recorded in the registry,
// the row and the substrate metadata. No git branch is created or moved.
struct BranchRenameResult {
  bool local_renamed = true;
  bool remote_attempted = false;
  bool remote_push_ok = false;
  bool remote_delete_ok = false;
  bool subdomain_updated = false;
  std::optional<std::string> new_subdomain;
};

constexpr auto describe(records::tag<BranchRenameResult>) {
  using R = BranchRenameResult;
  using records::field;
  return records::record<R>("BranchRenameResult", field("local_renamed", &R::local_renamed),
                            field("remote_attempted", &R::remote_attempted),
                            field("remote_push_ok", &R::remote_push_ok),
                            field("remote_delete_ok", &R::remote_delete_ok),
                            field("subdomain_updated", &R::subdomain_updated),
                            field("new_subdomain", &R::new_subdomain));
}

// Refused once the session has been published. The session's local domain
// follows the new name (its subdomain is derived from the branch's last
// part); while the domain is active its DNS and proxy routes move with it.
Result<BranchRenameResult> rename_session_branch(app::AppState& state, const std::string& session_id,
                                                 const std::string& branch_name);
// Moves the session's worktree onto an existing branch (local, or origin's)
// and records it as the session's branch; never over uncommitted work, and
// never once the session has been published.
Result<void> switch_session_branch(app::AppState& state, const std::string& session_id,
                                   const std::string& target_branch);
Result<session_registry::SessionBranchContext> get_session_branch_context(app::AppState& state,
                                                                          const std::string& session_id);
// The session's worktree, materialised on this device when missing.
Result<std::optional<std::string>> ensure_session_worktree(app::AppState& state, const std::string& session_id);
// Only while the session has made no commits of its own and holds no
// uncommitted work: its worktree moves to the new base's tip at origin.
// Clearing (no base) only records that.
Result<void> update_session_base_branch(app::AppState& state, const std::string& session_id,
                                       const std::optional<std::string>& base_branch);
Result<bool> is_session_closed_cmd(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::session_commands
