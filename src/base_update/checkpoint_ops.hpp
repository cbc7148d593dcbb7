#pragma once
// The checkpoint view of a session moving onto a new base: the merge graph
// (the blocked commit and the lines behind the base), decisions and the
// merge tool aimed at the blocked commit, dropping a checkpoint with
// everything built on it, the per-file diffs of each side since the recorded
// base, and the external merge tool for a blocked file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base_update/blocked_files.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"
#include "semantic_merge/merge_records.hpp"

namespace quaverlin::base_update {

struct CheckpointMergeNodeDto {
  std::string checkpoint_id;
  bool is_tip = true;
  std::vector<semantic_merge::FileMergeDto> owned_files;
  bool clean = false;
  bool behind_base = false;
};
constexpr auto describe(records::tag<CheckpointMergeNodeDto>) {
  using R = CheckpointMergeNodeDto;
  using records::field;
  return records::record<R>("CheckpointMergeNodeDto", field("checkpointId", &R::checkpoint_id),
                            field("isTip", &R::is_tip), field("ownedFiles", &R::owned_files),
                            field("clean", &R::clean), field("behindBase", &R::behind_base));
}

struct SessionDagMergeStateDto {
  std::string session_id;
  std::string old_base_oid;
  std::string new_base_oid;
  std::string automation = "full";
  std::vector<CheckpointMergeNodeDto> nodes;
};
constexpr auto describe(records::tag<SessionDagMergeStateDto>) {
  using R = SessionDagMergeStateDto;
  using records::field;
  return records::record<R>("SessionDagMergeStateDto", field("sessionId", &R::session_id),
                            field("oldBaseOid", &R::old_base_oid), field("newBaseOid", &R::new_base_oid),
                            field("automation", &R::automation), field("nodes", &R::nodes));
}

struct DropCheckpointResult {
  std::vector<std::string> dropped_checkpoint_ids;
  std::optional<std::string> new_current_checkpoint_id;
  // What of the drop did not reach origin, in the user's words.
  std::vector<std::string> warnings;
};
constexpr auto describe(records::tag<DropCheckpointResult>) {
  using R = DropCheckpointResult;
  using records::field;
  return records::record<R>("DropCheckpointResult", field("droppedCheckpointIds", &R::dropped_checkpoint_ids),
                            field("newCurrentCheckpointId", &R::new_current_checkpoint_id),
                            field("warnings", &R::warnings));
}

Result<std::optional<SessionDagMergeStateDto>> get_session_dag_merge_state(app::AppState& state,
                                                                           std::string_view session_id);
Result<void> apply_checkpoint_resolutions(app::AppState& state, std::string_view session_id,
                                          std::string_view checkpoint_id,
                                          const std::vector<FileResolutionChoice>& resolutions);
Result<DropCheckpointResult> drop_checkpoint_with_cascade(app::AppState& state, std::string_view session_id,
                                                          std::string_view checkpoint_id);
// The file's semantic diffs from the session's recorded base to its
// worktree (read in the form git stores it, as the Changes pane reads it)
// and to the base branch's tip; each null where the file has no version on
// one of its two sides, and semantic_diff::too_large_diff_value where one is
// larger than semantic_diff::kLargestDiffedSide (a blob measured from its
// header, never read).
Result<std::optional<semantic_merge::FileMergeDiffsDto>> get_session_base_merge_file_diffs(app::AppState& state,
                                                                                          std::string_view session_id,
                                                                                          std::string_view path);

// Opens the merge tool on one blocked file and keeps what the user saved as
// the file's hand-merged text; answers that text.
Result<std::string> launch_base_update_merge_tool(app::AppState& state, std::string_view session_id,
                                                  std::string_view file_path,
                                                  const std::optional<std::string>& tool_id_override);
Result<std::string> launch_checkpoint_merge_tool(app::AppState& state, std::string_view session_id,
                                                 std::string_view checkpoint_id, std::string_view file_path,
                                                 const std::optional<std::string>& tool_id_override);

}  // namespace quaverlin::base_update
