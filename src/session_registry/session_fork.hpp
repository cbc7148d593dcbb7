#pragma once
// A new session that continues another one's work as it stood at a moment of
// the source's terminal recording (its line starts at the source's newest
// substrate commit at or before that moment) or at a checkpoint the user
// chose. No worktree is made here.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// The new session is registered and has its row (with its fork origin and
// the scrollback of the chosen checkpoint), its line, its payload copy and
// its metadata in the project's bare repository, on the branch `branch_name`
// (its own, provisioned by the caller). `home` holds the worktrees.
Result<SessionRecord> fork_session_from_recording(SessionManager& manager, const std::string& source_session_id,
                                                  std::int64_t recording_abs_time_ms,
                                                  const std::filesystem::path& home, const std::string& branch_name);

// The same for a checkpoint the user chose, on any line of the source: the
// new session starts at that checkpoint, on the branch `branch_name` (its
// own, provisioned by the caller). The caller checks first that it is one of
// the source's own checkpoints, as its timeline lists them; here an id not
// in checkpoint form (`require_checkpoint_id_form`), or a commit on none of
// the source's lines, is refused.
Result<SessionRecord> fork_session_from_checkpoint(SessionManager& manager, const std::string& source_session_id,
                                                   const std::string& checkpoint_id, const std::string& branch_name);

// Refuses with invalid_operation "Not a checkpoint id: <id>" an id that is
// not a commit id of 40 lower-case hexadecimal digits.
Result<void> require_checkpoint_id_form(const std::string& checkpoint_id);

}  // namespace quaverlin::session_registry
