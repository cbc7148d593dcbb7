#pragma once
// A stored server's row read for the agents: the folder of its project, the
// agent types it was written for, and what takes it out of them again. Both
// the server's own removal and its project's deletion go through here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/mcp_servers.hpp"
#include "error/app_error.hpp"
#include "mcp_servers/agent_sync.hpp"

namespace quaverlin::mcp_servers {

// The stored list of agent types; empty when absent or not a list of names.
[[nodiscard]] std::vector<std::string> read_synced_agents(const std::optional<std::string>& stored);

// The project's folder, for a project's server; none for a global one.
Result<std::optional<std::filesystem::path>> server_project_dir(const db::DbHandle& db,
                                                                const std::optional<std::string>& project_id);

// The worktree of a session.
[[nodiscard]] std::filesystem::path session_worktree(std::string_view session_id);

// The project's open sessions (none for a global server).
Result<std::vector<ProjectSession>> project_sessions(const db::DbHandle& db,
                                                     const std::optional<std::string>& project_id);

// A session that is set up gets its project's servers from the rewrite of
// them that follows (its OpenCode configuration; Claude Code reads the
// project's folder's entries): nothing is copied here. A session that ends
// loses its own agent settings, and its worktree what an older version gave
// it. Failures are logged.
void add_project_servers_to_session(const db::DbHandle& db, std::string_view project_id, std::string_view session_id);
void remove_project_servers_from_session(std::string_view session_id);

// Whether no server of another scope has the registry name, so that the
// plain entry name a project's server had in the user-wide configurations is
// its own.
Result<bool> plain_name_free(const db::DbHandle& db, const std::string& registry_name,
                             const std::optional<std::string>& project_id);

Result<McpServerRemoval> removal_of(const db::DbHandle& db, const db::McpServerRow& row);

// "codex (reason), opencode (reason)".
[[nodiscard]] std::string describe_failures(const std::vector<AgentRemovalFailure>& failures);

// Before a project's rows go: each of its servers taken out of every agent,
// since the agents keep them (with their values) in the user's own files,
// where nothing removes them once the rows are gone: Claude Code per folder,
// OpenCode in its sessions' configurations (and both OpenCode and Codex in
// their user-wide lists, as an older version wrote them); and out of the
// copies of Claude Code's user file that sandboxed sessions read, which hold
// every folder's entries. Fails naming the servers and agents that may
// still hold one. `folder_goes` (the project's folder is removed next)
// changes nothing: no agent keeps a project's server in that folder.
Result<void> remove_project_mcp_servers_from_agents(const db::DbHandle& db, std::string_view project_id,
                                                    bool folder_goes);

// The same answer ahead, writing nothing: each agent file that removal would
// edit is read and parsed as it would be, and its folder is writable. Run
// before anything of the project ends, so that a refusal leaves it whole; a
// Codex CLI's own refusal is only found by the removal.
Result<void> check_project_mcp_servers_removable(const db::DbHandle& db, std::string_view project_id,
                                                 bool folder_goes);

}  // namespace quaverlin::mcp_servers
