#pragma once
// Read-only views of a session's worktree and checkpoints: the change lists,
// the diffs, the worktree's files and the commit the session is anchored on.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "records/json_text.hpp"
#include "records/describe.hpp"
#include "session_workspace/workspace_changes.hpp"
#include "session_workspace/workspace_files.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::checkpoint_commands {

using substrate::workspace::WorkspaceChangeSummary;

Result<WorkspaceChangeSummary> get_workspace_status(app::AppState& state, const std::string& session_id);
Result<records::JsonText> get_workspace_diff(app::AppState& state, const std::string& session_id,
                                       const std::string& file_path, const std::optional<std::string>& mode);
// The status with every changed file's patch, in one answer.
Result<session_workspace::WorkspaceChanges> get_workspace_changes(app::AppState& state, const std::string& session_id);
// What a checkpoint changed: its files, and one file's diff. Only the
// session's own checkpoints, as a restore takes them: any other commit
// (another session's checkpoint, a commit of the project) is not found
// "Checkpoint not found: {}".
Result<WorkspaceChangeSummary> get_checkpoint_diff_summary(app::AppState& state, const std::string& session_id,
                                                           const std::string& checkpoint_id);
Result<records::JsonText> get_checkpoint_file_diff(app::AppState& state, const std::string& session_id,
                                             const std::string& checkpoint_id, const std::string& file_path,
                                             const std::optional<std::string>& mode);
Result<session_workspace::WorkspaceFileInfo> get_workspace_file_info(app::AppState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& file_path);
Result<std::string> get_workspace_file_content(app::AppState& state, const std::string& session_id,
                                               const std::string& file_path, bool binary);
Result<std::vector<std::string>> list_workspace_files(app::AppState& state, const std::string& session_id);

struct AnchorCommitSummary {
  std::string oid;
  std::string short_oid;
  std::string summary;
  std::string author;
  std::string date_iso;
};
constexpr auto describe(records::tag<AnchorCommitSummary>) {
  using R = AnchorCommitSummary;
  return records::record<R>("AnchorCommitSummary", records::field("oid", &R::oid),
                            records::field("shortOid", &R::short_oid), records::field("summary", &R::summary),
                            records::field("author", &R::author), records::field("dateIso", &R::date_iso));
}

// The commit stored as the session's upstream base tip, or none.
Result<std::optional<AnchorCommitSummary>> get_session_anchor_commit(app::AppState& state,
                                                                     const std::string& session_id);

}  // namespace quaverlin::checkpoint_commands
