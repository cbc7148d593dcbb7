#pragma once
// A migrated Codex session's own record in the Codex CLI: its rollout file
// copied under the session's new thread id and new worktree folder, and the
// thread registered in Codex's state database, so that Codex resumed in the
// new worktree finds its conversation.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::migration {

struct AgentCliSessionIds {
  std::optional<std::string> new_id;
  std::optional<std::string> previous_id;
};

// CODEX_HOME when set (even empty), else $HOME/.codex, else none.
std::optional<std::filesystem::path> codex_home_dir();

// "rollout-<19-byte stamp>-<thread id>.jsonl"
std::optional<std::string> rollout_thread_id_from_file_name(const std::filesystem::path& path);

Result<std::optional<std::string>> read_codex_rollout_by_thread_id(const std::string& thread_id);
std::optional<std::filesystem::path> find_codex_rollout_by_cwd(const std::filesystem::path& folder);

// The ids of a migrated session, its Codex rollout carried over for "codex".
Result<AgentCliSessionIds> migrate_agent_cli_session(const db::Pool& pool, const std::optional<std::string>& agent_type,
                                                     const std::optional<std::string>& recorded_id,
                                                     const std::optional<std::string>& title,
                                                     const std::string& legacy_session_id,
                                                     const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& home);

// For a session migrated before: its agent CLI id recorded in its meta
// (meta.json repaired when it differs) and its Codex rollout carried over.
Result<substrate::SessionMeta> repair_agent_cli_session(const db::Pool& pool, substrate::SessionMeta meta,
                                                        const std::filesystem::path& bare,
                                                        const std::string& sid, const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& home,
                                                        const std::optional<std::string>& legacy_title);

// The copy and the thread row are recorded in the undo log of `pool` before
// they are made; a copy written since an earlier run made it is left alone.
Result<void> migrate_codex_rollout(const db::Pool& pool, const std::string& sid, const AgentCliSessionIds& ids,
                                   const std::filesystem::path& new_worktree,
                                   const std::optional<std::string>& title);

// Whether a Codex process runs with `codex_home` as its home: its state
// database is then left alone.
bool codex_process_uses_home(const std::filesystem::path& codex_home);

// Codex's state database at `database`, on one connection of its own.
Result<std::shared_ptr<db::Pool>> open_codex_database(const std::filesystem::path& database);

}  // namespace quaverlin::migration
