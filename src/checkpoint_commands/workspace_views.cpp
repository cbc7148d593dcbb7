/*
 * Answers the views of one session: its pending changes, the diffs of its checkpoints, its files
 * and the commit it is anchored to. Most functions resolve the session's worktree, return the
 * error if that fails, and hand the path to the session_workspace functions that do the work. The
 * pending status and diff are empty for a read-only session, while the checkpoint and file views
 * make no such test. The changes view is built on the status view, so both agree on when there is
 * nothing to show.
 */
#include "checkpoint_commands/workspace_views.hpp"

#include <fmt/format.h>

#include "checkpoint_commands/checkpoint_operations.hpp"
#include "db/session_state.hpp"
#include "environment/repository.hpp"
#include "semantic_diff/too_large_diff.hpp"
#include "session_registry/session_read_only.hpp"
#include "session_workspace/checkpoint_diff.hpp"
#include "session_workspace/session_lookup.hpp"
#include "session_workspace/session_worktree.hpp"
#include "session_workspace/workspace_files.hpp"
#include "substrate/ids.hpp"
#include "time/clock.hpp"

namespace quaverlin::checkpoint_commands {

namespace fs = std::filesystem;

namespace {

// A closed session is read-only: its views show no pending work.
bool session_read_only(const app::AppState& state, const std::string& session_id) {
  // With no session manager the answer is false, so the views go on as for an open session.
  auto sessions = state.sessions();
  return sessions && session_registry::is_session_read_only(*sessions, session_id);
}

}  // namespace

Result<WorkspaceChangeSummary> get_workspace_status(app::AppState& state, const std::string& session_id) {
  // Tested before the session is looked up, so a read-only session gets its empty summary without
  // touching the database or git.
  if (session_read_only(state, session_id)) return WorkspaceChangeSummary{};
  // A known session without a git context (its project is gone; no
  // database yet) has nothing pending: the status a view polls is empty
  // rather than an error. An unknown id is not found: an empty summary
  // would claim a session that does not exist.
  {
    auto session = session_workspace::find_session(state, session_id);
    if (!session) return fail(session.error());
    auto db = state.db().try_get();
    // Both a missing database and a missing project end here with an empty summary. The block's
    // end also drops the session and the database handle before the status is computed.
    if (!db || !db::fetch_project(*db->pool, session->project_id)) return WorkspaceChangeSummary{};
  }
  const fs::path folder = session_workspace::session_worktree_folder(session_id);
  // A review-only session is read straight from its folder; it does not pass through the worktree
  // requirement below, whose failure would end the call.
  if (session_workspace::is_review_only_session(session_id)) {
    return substrate::workspace::review_worktree_status(folder);
  }
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  return substrate::workspace::substrate_worktree_status(*worktree, substrate::short_sid_for(session_id));
}

Result<records::JsonText> get_workspace_diff(app::AppState& state, const std::string& session_id,
                                       const std::string& file_path, const std::optional<std::string>& mode) {
  // The reply is JSON text, so an empty diff has to be an empty object; an empty string would not
  // parse.
  if (session_read_only(state, session_id)) return records::JsonText{"{}"};
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  return session_workspace::compute_workspace_file_diff(*worktree, file_path, mode);
}

Result<session_workspace::WorkspaceChanges> get_workspace_changes(app::AppState& state,
                                                                 const std::string& session_id) {
  // The status decides first whether there is anything to compute, and its summary is then moved
  // into the result, so the status is worked out once.
  auto summary = get_workspace_status(state, session_id);
  if (!summary) return fail(summary.error());
  // Read-only sessions and those without a project or database arrive here with no changed files,
  // and are answered with an empty path since they may have no worktree to resolve.
  if (summary->changed_files.empty()) return session_workspace::compute_workspace_changes({}, std::move(*summary));
  fs::path folder = session_workspace::session_worktree_folder(session_id);
  // This split must match the one in get_workspace_status; otherwise the changes would be computed
  // in another folder than the one the summary describes.
  if (!session_workspace::is_review_only_session(session_id)) {
    auto worktree = session_workspace::require_session_worktree(state, session_id);
    if (!worktree) return fail(worktree.error());
    folder = std::move(*worktree);
  }
  return session_workspace::compute_workspace_changes(folder, std::move(*summary));
}

Result<WorkspaceChangeSummary> get_checkpoint_diff_summary(app::AppState& state, const std::string& session_id,
                                                           const std::string& checkpoint_id) {
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  // The checkpoint must pass as this session's own before its id reaches the diff. Keep this ahead
  // of the computation, here and in get_checkpoint_file_diff.
  if (auto own = require_own_checkpoint(state, session_id, checkpoint_id); !own) return fail(own.error());
  return session_workspace::compute_checkpoint_diff_summary(*worktree, checkpoint_id);
}

Result<records::JsonText> get_checkpoint_file_diff(app::AppState& state, const std::string& session_id,
                                             const std::string& checkpoint_id, const std::string& file_path,
                                             const std::optional<std::string>& mode) {
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  if (auto own = require_own_checkpoint(state, session_id, checkpoint_id); !own) return fail(own.error());
  // Unlike the pending diff, this call names the kind of semantic reply and a size limit for the
  // compared sides.
  return session_workspace::compute_checkpoint_file_diff(*worktree, checkpoint_id, file_path, mode,
                                                         semantic_diff::SemanticReply::view,
                                                         semantic_diff::kLargestDiffedSide);
}

Result<session_workspace::WorkspaceFileInfo> get_workspace_file_info(app::AppState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& file_path) {
  // Nothing here asks whether the session is read-only, so the files of a closed session can be
  // viewed as long as its worktree resolves.
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  return session_workspace::workspace_file_info(*worktree, file_path);
}

Result<std::string> get_workspace_file_content(app::AppState& state, const std::string& session_id,
                                               const std::string& file_path, bool binary) {
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  return session_workspace::read_workspace_file_content(*worktree, file_path, binary);
}

Result<std::vector<std::string>> list_workspace_files(app::AppState& state, const std::string& session_id) {
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  return session_workspace::collect_workspace_files(*worktree);
}

// Reads the commit stamped on the session as its upstream base and describes it from the project's
// repository. No worktree is needed, so the answer does not depend on one being there.
Result<std::optional<AnchorCommitSummary>> get_session_anchor_commit(app::AppState& state,
                                                                     const std::string& session_id) {
  auto session = session_workspace::find_session(state, session_id);
  if (!session) return fail(session.error());
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto row = db::fetch_session_transactional_state(*db->pool, session->id);
  if (!row) return fail(row.error());
  // A session with no stored state, or with no base stamped yet, simply has no anchor, which is
  // not an error.
  if (!*row || !(*row)->upstream_base_tip_oid) return std::optional<AnchorCommitSummary>{};
  const std::string& stamped = *(*row)->upstream_base_tip_oid;
  git_oid id{};
  // The length is checked first because git_oid_fromstrn also accepts shorter input and fills the
  // rest with zeros. A stamp of 7 digits would parse, and the lookup below would then report a
  // missing commit instead of a malformed stamp.
  if (stamped.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, stamped.data(), stamped.size()) != 0) {
    return fail(AppError::internal("Stamped anchor is not a valid oid: " + stamped));
  }
  auto project = db::fetch_project(*db->pool, session->project_id);
  // Here a missing project is an error, unlike in the status view: a stamp exists, but there is no
  // repository to read it from.
  if (!project) return fail(AppError::not_found("Project " + session->project_id + " not found"));
  auto repo = environment::open_repository(project->path);
  if (!repo) return fail(repo.error());
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo->get(), &id) != 0) {
    return fail(AppError::not_found("Anchor commit " + stamped + " not found"));
  }
  // Owns the commit until the function returns. The summary and author pointers read below belong
  // to it, so their text is copied into strings before it is freed.
  environment::GitPtr<git_commit> commit(raw);
  AnchorCommitSummary summary;
  summary.oid = environment::oid_hex(id);
  summary.short_oid = environment::short_oid_hex(id);
  const char* line = git_commit_summary(raw);
  // libgit2 may return null here, and building a string from a null pointer is undefined, so null
  // becomes empty text.
  summary.summary = line != nullptr ? line : "";
  const git_signature* author = git_commit_author(raw);
  summary.author = author != nullptr && author->name != nullptr ? author->name : "";
  // This is the committer's time, while the name above is the author's; for a rebased commit the
  // two can come from different people and moments.
  summary.date_iso = time::format_rfc3339(time::from_unix_seconds(git_commit_time(raw)));
  return std::optional<AnchorCommitSummary>{std::move(summary)};
}

}  // namespace quaverlin::checkpoint_commands
