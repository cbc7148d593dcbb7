#pragma once
// The programs an agent CLI's settings file names for the CLI to run: its
// hooks, its status line, its notification and MCP server commands.

#include <filesystem>
#include <vector>

namespace quaverlin::terminal_commands {

// Every word of those commands that names a file by an absolute path, or
// from the home ("~/", "$HOME/"), with `home` put in; none for a file that
// is missing, larger than a settings file is or does not read (JSON, with
// comments as Gemini CLI writes them, or TOML for a ".toml" file).
std::vector<std::filesystem::path> settings_named_programs(const std::filesystem::path& settings,
                                                           const std::filesystem::path& home);

}  // namespace quaverlin::terminal_commands
