#pragma once
// Start-up clean-up of worktree folders that no session claims: the legacy
// per-project folders under `<data>/worktrees/<project id>/<session id>` and
// the substrate worktrees under `<home>/w/<short id>`.
//
// A folder is an orphan only when no session row of any state claims it:
// worktrees of closed and soft-deleted sessions stay (they can be reopened
// or restored), and so does any worktree with uncommitted changes, or whose
// state cannot be read: work that exists nowhere else is never removed.

#include <cstddef>
#include <filesystem>

#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

struct OrphanCleanupReport {
  std::size_t removed = 0;
  std::size_t kept_dirty = 0;
};

// Never fails; without a database nothing is cleaned.
OrphanCleanupReport orphan_worktree_cleanup(SessionManager& manager, const std::filesystem::path& home);

// Folders holding a file "HEAD" and a folder "worktrees" under `root`,
// depth first, not descending into them.
std::vector<std::filesystem::path> find_bare_repositories(const std::filesystem::path& root);

}  // namespace quaverlin::session_registry
