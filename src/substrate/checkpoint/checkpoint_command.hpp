#pragma once
// The body of the command that saves a manual checkpoint of a session:
// captures the terminal state into the session-state folder, checkpoints the
// worktree, puts the terminal state back when that fails, announces the
// checkpoint and starts the push of the session's refs when it succeeds.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "substrate/checkpoint/checkpoint_row.hpp"
#include "substrate/checkpoint/session_terminal.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::checkpoint {

struct CheckpointCommandServices {
  SessionTerminal& terminal;
  // The session's worktree, materialised when missing.
  std::function<Result<std::filesystem::path>(std::string_view session_id)> resolve_workspace;
  // Starts the push of the session's refs once the checkpoint is announced;
  // returns at once, the push reports its own end.
  std::function<void(std::string_view session_id, std::string_view reason)> push_session_refs;
  std::function<void(std::string_view event, const json::Value& payload)> emit_event;
};

// Where a session lives on this device.
struct SessionSubstratePaths {
  std::filesystem::path home;
  std::string short_sid;
  std::filesystem::path worktree;
};

struct MergeCheckpointArgs {
  std::string source_checkpoint_id;
  std::optional<std::string> expected_target_checkpoint_id;
  std::string title;
  std::optional<std::string> description;
  std::string dot_zorv_policy = "ours";  // "ours", "theirs", "fresh"
  bool keep_conflict_markers = false;  // the user confirmed saving unsettled files
};

// Merges another checkpoint of the session into its current line as a merge
// checkpoint, with the same capture and undo as a plain checkpoint.
Result<SessionCheckpointRow> create_session_merge_checkpoint(
    CheckpointCommandServices& services,
    const std::function<Result<SessionSubstratePaths>(std::string_view session_id)>& resolve_paths,
    std::string_view session_id, const MergeCheckpointArgs& args);

Result<SessionCheckpointRow> create_session_checkpoint(CheckpointCommandServices& services,
                                                       std::string_view session_id, std::string_view title,
                                                       std::optional<std::string> description);

// A history copied into the session-state folder: what the folder held
// before (absent when there was no folder), to put back on a later failure.
using CapturedHistory = std::optional<zorv::HistorySnapshot>;

// Replaces one history of the session-state folder with `bytes`. Nothing to
// copy is "not captured" (none): the folder is left as it was and there is
// nothing to undo. A failed write has already put the old content back.
Result<std::optional<CapturedHistory>> capture_history_state(zorv::HistoryKind kind,
                                                             const std::filesystem::path& worktree,
                                                             const std::optional<std::string>& bytes);

}  // namespace quaverlin::substrate::checkpoint
