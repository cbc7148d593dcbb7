#include "agent_configs/agent_paths.hpp"

#include <cstdlib>

#include "agents/codex_session.hpp"
#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

std::optional<fs::path> opencode_config_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "opencode";
}

std::optional<fs::path> opencode_config_path() {
  auto dir = opencode_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "opencode.json";
}

std::optional<fs::path> claude_settings_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude" / "settings.json";
}

std::optional<fs::path> claude_user_config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude.json";
}

std::optional<fs::path> gemini_settings_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0' && text::is_valid_utf8(xdg)) return fs::path(xdg) / "gemini" / "settings.json";
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "gemini" / "settings.json";
}

std::optional<fs::path> codex_config_path() {
  auto home = agents::resolve_codex_home();
  if (!home) return std::nullopt;
  return *home / "config.toml";
}

}  // namespace quaverlin::agent_configs
