#pragma once
// The programs an agent CLI's settings file names for the CLI to run: its
// hooks, its status line, its notification and MCP server commands.

#include <filesystem>
#include <optional>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::terminal_commands {

// Every word of those commands that names a file by an absolute path, or
// from the home ("~/", "$HOME/"), with `home` put in; none for a file that
// is missing, larger than a settings file is or does not read (JSON, with
// comments as Gemini CLI writes them, or TOML for a ".toml" file). The
// settings may be a link (a dotfile manager's): read where it leads.
std::vector<std::filesystem::path> settings_named_programs(const std::filesystem::path& settings,
                                                           const std::filesystem::path& home);

// The same for JSON settings read already.
std::vector<std::filesystem::path> settings_named_programs(const json::Value& settings,
                                                           const std::filesystem::path& home);

// JSON settings (with comments, as Gemini CLI writes them) read as the
// above reads them, for a caller that takes more from them than the
// programs: none where the file is missing, larger than a settings file is
// or does not read.
std::optional<json::Value> read_json_settings(const std::filesystem::path& settings);

}  // namespace quaverlin::terminal_commands
