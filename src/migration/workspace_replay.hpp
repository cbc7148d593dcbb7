#pragma once
// The unsaved state of a legacy session's own workspace folder carried into
// its migrated worktree: the worktree materialised on the session's current
// line, the legacy files laid over it, the live recording and terminal
// history copied to the names of the session's short id.
//
// A file is written whole or not at all (beside its place, then renamed
// into it) with its legacy executable bit; a differing bit is a change.
// Files are compared and copied in blocks, whatever their size, and what a
// write killed midway left beside a file goes on the next run.
// Writes into the worktree never follow a link, and never replace work that
// is newer than the checkout: a path is written or removed only while the
// worktree still holds it as the line's tip has it (or not at all), so a
// re-run leaves alone what the user changed since. The copies (and the
// seeded Claude Code log) are kept the same way when written since.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

// The agent CLI of the session and its ids: for Claude Code the legacy
// conversation log is seeded under the new worktree and id.
struct AgentLog {
  std::optional<std::string> agent_type;
  std::optional<std::string> new_id;
  std::optional<std::string> legacy_id;
};

// The number of worktree paths created, replaced or removed; 0 when the
// session has no legacy workspace folder. A worktree it makes is recorded
// in the undo log first.
Result<std::uint64_t> replay_legacy_workspace(const db::Pool& pool, const std::string& session_id, const std::string& sid,
                                              const std::filesystem::path& bare, const std::filesystem::path& home,
                                              const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& current_checkpoint_id,
                                              const AgentLog& agent = {});

// Whether the worktree holds only what the migration put there: each entry
// as its checkout made it or as the legacy workspace `legacy` has it, and
// nothing of the checkout missing that the legacy workspace has. False for a
// folder that is no git worktree.
Result<bool> worktree_as_migrated(const std::filesystem::path& worktree,
                                  const std::optional<std::filesystem::path>& legacy);

// Makes `target` hold `source`'s files, links and folders (".git" and ".zorv"
// left alone on both sides) where the worktree's tip allows it (above).
Result<std::uint64_t> replay_workspace_files(const std::filesystem::path& source, const std::filesystem::path& target,
                                             git_repository* worktree_repo);

}  // namespace quaverlin::migration
