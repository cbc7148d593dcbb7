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

#include <filesystem>
#include <string_view>

#include "agent_configs/json_text_edit.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::agent_configs {

// The folder to run a confined Claude Code with (CLAUDE_CONFIG_DIR when the
// user set it, else ~/.claude), its .claude.json brought in step first.
Result<std::filesystem::path> prepare_claude_config_folder();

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
