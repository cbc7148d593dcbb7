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
// home no longer has taken out.

#include <filesystem>

#include "error/app_error.hpp"

namespace quaverlin::agent_configs {

// The folder to run a confined Claude Code with (CLAUDE_CONFIG_DIR when the
// user set it, else ~/.claude), its .claude.json brought in step first.
Result<std::filesystem::path> prepare_claude_config_folder();

}  // namespace quaverlin::agent_configs
