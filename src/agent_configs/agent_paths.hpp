#pragma once
// Where each agent CLI keeps the settings we edit. Each is none when the
// user's home folder cannot be determined.

#include <filesystem>
#include <optional>

namespace quaverlin::agent_configs {

// opencode in the XDG configuration folder: $XDG_CONFIG_HOME when it holds an
// absolute path, else ~/.config.
[[nodiscard]] std::optional<std::filesystem::path> opencode_config_dir();
// opencode.json in that folder.
[[nodiscard]] std::optional<std::filesystem::path> opencode_config_path();
// Claude Code's configuration folder: $CLAUDE_CONFIG_DIR, else ~/.claude.
[[nodiscard]] std::optional<std::filesystem::path> claude_config_dir();
// Its user settings (auto-approval): settings.json in that folder.
[[nodiscard]] std::optional<std::filesystem::path> claude_settings_path();
// Where Claude Code keeps its user-scope MCP servers: .claude.json in
// $CLAUDE_CONFIG_DIR when set, else ~/.claude.json.
[[nodiscard]] std::optional<std::filesystem::path> claude_user_config_path();
// Gemini CLI's own folder: $GEMINI_CLI_HOME/.gemini, else ~/.gemini.
[[nodiscard]] std::optional<std::filesystem::path> gemini_dir();
// Its user settings (MCP servers, auto-approval): <gemini_dir>/settings.json.
[[nodiscard]] std::optional<std::filesystem::path> gemini_settings_path();
// config.toml in the Codex home ($CODEX_HOME or ~/.codex).
[[nodiscard]] std::optional<std::filesystem::path> codex_config_path();

}  // namespace quaverlin::agent_configs
