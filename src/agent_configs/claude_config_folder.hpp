#pragma once
// The configuration a confined Claude Code is given. Outside, the CLI keeps
// its user settings in ~/.claude.json, a file directly in the home; a
// sandbox can only bind such a file by itself, and a later rename over it
// (every writer of the file replaces it whole) leaves the sandbox with the
// old one. So a confined Claude Code is run with its configuration folder as
// CLAUDE_CONFIG_DIR, where it reads <folder>/.claude.json, and that file is
// kept in step with the home's: made from it when missing, and given the
// home's entries of the program's own servers (its registration and the
// servers installed through it) before every confined start, an entry the
// home no longer has taken out. The same holds for the per-folder server
// lists (projects["<folder>"].mcpServers), where a project's servers reach
// the worktrees of its sessions.
//
// A confined start is shown a copy of the folder's file of its own in its
// place (see agent_sandbox.cpp), so that nothing the agent writes there (a
// server that would run in every later start) reaches the file. The copy is
// followed while its sandbox runs: whenever the folder's file is brought in
// step, the program's entries go into the copy too.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent_configs/json_text_edit.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::agent_configs {

// The folder to run a confined Claude Code with (CLAUDE_CONFIG_DIR when the
// user set it, else ~/.claude), its .claude.json brought in step first, and
// the followed copies after it.
Result<std::filesystem::path> prepare_claude_config_folder();

// Follows `copy`, a confined start's copy of the folder's .claude.json
// under `key` (its terminal), and gives it the program's entries that the
// folder's file holds now. The copy is written in place, never replaced.
Result<void> follow_claude_config_copy(std::string key, const std::filesystem::path& copy);
// Stops following the copy of `key` (its terminal ended).
void stop_following_claude_config_copy(std::string_view key);

// Whether an entry of a Claude Code server list is the program's: its own
// server's or one installed through it.
[[nodiscard]] bool claude_program_entry(std::string_view name);

// The program's entries of the server list at `servers` (none when there is
// no such object).
[[nodiscard]] json::Object claude_program_entries(const JsonTextEdit& document, JsonPath servers);

// Makes the program's entries of the folder's server list those of `wanted`
// (ours it lacks taken out, the others set); the user's entries stay. A
// folder left with nothing but an empty server list is taken out, so that an
// ended session leaves no trace.
Result<void> mirror_claude_folder_entries(JsonTextEdit& document, std::string_view folder, const json::Object& wanted);

}  // namespace quaverlin::agent_configs
