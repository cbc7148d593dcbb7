#pragma once
// The project's stored copy-pattern files (".env" and the like, kept in the
// database because git does not hold them) written into a new session
// worktree before anything runs in it.

#include <filesystem>
#include <string>

#include "app/app_state.hpp"

namespace quaverlin::session_commands {

// Writes each stored file whose path stays inside the worktree and where the
// worktree has nothing yet: a committed or already seeded file is never
// overwritten, and no link in the worktree is written through. Failures are
// logged, never returned; the number of files written.
std::size_t seed_worktree_from_db(app::AppState& state, const std::string& project_id,
                                  const std::filesystem::path& worktree);

}  // namespace quaverlin::session_commands
