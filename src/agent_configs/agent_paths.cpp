#include "agent_configs/agent_paths.hpp"

#include <cstdlib>

#include "agents/claude_folders.hpp"
#include "agents/codex_session.hpp"
#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

std::optional<fs::path> opencode_config_dir() {
  auto config = platform::config_dir();
  if (!config) return std::nullopt;
  return *config / "opencode";
}

std::optional<fs::path> opencode_config_path() {
  auto dir = opencode_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "opencode.json";
}

std::optional<fs::path> claude_config_dir() { return agents::claude_config_dir(); }

std::optional<fs::path> claude_settings_path() {
  auto folder = claude_config_dir();
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

std::optional<fs::path> claude_user_config_path() {
  if (auto folder = agents::claude_config_dir_variable()) return *folder / ".claude.json";
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude.json";
}

std::optional<fs::path> gemini_dir() {
  // Gemini CLI keeps its user settings, trusted folders and login in
  // <home>/.gemini, where GEMINI_CLI_HOME stands for the home when set.
  const char* gemini_home = std::getenv("GEMINI_CLI_HOME");
  if (gemini_home != nullptr && *gemini_home != '\0' && text::is_valid_utf8(gemini_home)) {
    return fs::path(gemini_home) / ".gemini";
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini";
}

std::optional<fs::path> gemini_settings_path() {
  auto dir = gemini_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

std::optional<fs::path> codex_config_path() {
  auto home = agents::resolve_codex_home();
  if (!home) return std::nullopt;
  return *home / "config.toml";
}

}  // namespace quaverlin::agent_configs
