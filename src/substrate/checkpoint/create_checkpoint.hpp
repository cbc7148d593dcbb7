#pragma once
// A manual checkpoint: the session worktree's state as one commit on the
// session's current line, with the terminal state as its payload. The line
// moves only once the commit and its payload are both written, so a
// checkpoint is never left half-made on a line, whatever stops it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "substrate/checkpoint/checkpoint_row.hpp"

namespace quaverlin::substrate::checkpoint {

struct CheckpointRequest {
  std::filesystem::path worktree;
  std::string session_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::int64_t> recording_started_at_ms;
  std::optional<std::string> recording;
  std::optional<std::string> scrollback;
};

Result<SessionCheckpointRow> substrate_create_checkpoint(const CheckpointRequest& request);

// Stores captured recording bytes as chunk files of the worktree's
// session-state folder; the full paths written (none without bytes).
Result<std::vector<std::filesystem::path>> write_captured_recording(const std::filesystem::path& worktree,
                                                                    const std::optional<std::string>& recording);

}  // namespace quaverlin::substrate::checkpoint
