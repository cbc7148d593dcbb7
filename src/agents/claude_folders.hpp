#pragma once
// Where Claude Code keeps its own files: the configuration folder it is
// told of ($CLAUDE_CONFIG_DIR), else ~/.claude. Its conversation logs are
// under "projects" there, wherever that folder is.

#include <filesystem>
#include <optional>

namespace quaverlin::agents {

// $CLAUDE_CONFIG_DIR when set (and UTF-8), else nothing.
[[nodiscard]] std::optional<std::filesystem::path> claude_config_dir_variable();
// Claude Code's configuration folder: $CLAUDE_CONFIG_DIR, else ~/.claude.
[[nodiscard]] std::optional<std::filesystem::path> claude_config_dir();

}  // namespace quaverlin::agents
