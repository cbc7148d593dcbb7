#pragma once
// Moving a session worktree onto other history without losing anything: a
// restore starts a new line at a checkpoint, a switch attaches the worktree
// to an existing line; both capture uncommitted work first and never move or
// delete an existing line.
#include <filesystem>
#include <optional>
#include <string>

#include "substrate/worktree/worktree_error.hpp"

namespace quaverlin::substrate::worktree {

// The new line's id.
WorktreeResult<std::string> restore_worktree_to_checkpoint(const std::filesystem::path& bare,
                                                           const std::filesystem::path& root, std::string_view sid,
                                                           std::string_view target_hex,
                                                           std::optional<std::filesystem::path>* recovery_folder = nullptr);
WorktreeResult<void> switch_worktree_line(const std::filesystem::path& bare, const std::filesystem::path& root,
                                          std::string_view sid, const std::string& line_ref);

}  // namespace quaverlin::substrate::worktree
