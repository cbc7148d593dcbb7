#pragma once
// A manual checkpoint: the session worktree's state as one commit on the
// session's current line, with the terminal state as its payload. The line
// moves only once the commit and its payload are both written, so a
// checkpoint is never left half-made on a line, whatever stops it. The
// terminal state is written only once the worktree is known to have changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "error/app_error.hpp"
#include "substrate/checkpoint/checkpoint_row.hpp"

namespace quaverlin::substrate::checkpoint {

struct CheckpointRequest {
  std::filesystem::path worktree;
  std::string session_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::int64_t> recording_started_at_ms;
  // The captured recording, streamed into the payload's chunks.
  std::optional<std::filesystem::path> recording;
  std::optional<std::string> scrollback;
};

// Refused, before anything is written, while a git operation is stopped in
// the worktree (`environment::refuse_during_git_operation`, "saving a
// checkpoint"), and while a checkpoint merge written into it on the line's
// tip is being settled (`merge::refuse_while_merge_settling`).
Result<SessionCheckpointRow> substrate_create_checkpoint(const CheckpointRequest& request);

// A session line moved to a new checkpoint, only from the tip it was built on.
struct LineMove {
  std::string ref;
  git_oid from{};
  std::string reflog;
};

// Gives the new checkpoint `commit` its payload (the worktree's session
// state, recorded as coming from `source`), then moves the line to it: the
// line moves last, so a checkpoint is never on a line without its payload,
// and when the line cannot move the payload ref goes again.
Result<void> attach_checkpoint(git_repository* repo, const std::filesystem::path& worktree, std::string_view sid,
                               const git_oid& commit, std::string_view source, const LineMove& line);

// Each chunk file name joined onto the session-state folder, in order.
[[nodiscard]] std::vector<std::filesystem::path> join_chunk_paths(const std::filesystem::path& state_dir,
                                                                  std::vector<std::string> names);

// Stores a captured recording (a file, read in blocks) as chunk files of
// the worktree's session-state folder; the full paths written (none without
// a recording).
Result<std::vector<std::filesystem::path>> write_captured_recording(
    const std::filesystem::path& worktree, const std::optional<std::filesystem::path>& recording);

}  // namespace quaverlin::substrate::checkpoint
