#pragma once
// Read-only questions about a session's lines for the refresh of its state.
// None fails: every error gives the negative answer.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quaverlin::substrate {

// `home` is the application home folder holding the worktrees under "w".
std::optional<std::string> worktree_current_checkpoint(const std::filesystem::path& home, std::string_view session_id);
bool worktree_line_contains_checkpoint(const std::filesystem::path& bare, std::string_view sid,
                                       std::string_view checkpoint_hex);
bool descends_from(const std::filesystem::path& bare, std::string_view ancestor_hex, std::string_view commit_hex);
std::optional<std::string> find_remote_branches_at_commit(const std::filesystem::path& bare, std::string_view commit_hex,
                                                          std::string_view own_branch,
                                                          const std::vector<std::string>& leave_out);

// The short ids of the sessions that have a meta ref in the repository.
std::set<std::string> load_substrate_migration_index(const std::filesystem::path& bare);

struct WipSweepReport {
  std::vector<std::string> removed;
  std::size_t kept = 0;
  std::size_t skipped = 0;
};
// Removes the WIP refs whose base no longer lies on any session line or
// base-update archive; fails only when the repository cannot be read.
std::optional<WipSweepReport> sweep_stale_wip_refs(const std::filesystem::path& bare, std::string* error = nullptr);

}  // namespace quaverlin::substrate
