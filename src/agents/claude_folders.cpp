/*
 * Finds the configuration folder afresh on each call, the environment first and then the home
 * folder, without checking that it exists; claude_code_log_path builds on the result.
 */
#include "agents/claude_folders.hpp"

#include <cstdlib>

#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agents {

namespace fs = std::filesystem;

std::optional<fs::path> claude_config_dir_variable() {
  const char* folder = std::getenv("CLAUDE_CONFIG_DIR");
  // An empty value counts as unset: as a path it would make the log path relative.
  if (folder == nullptr || *folder == '\0' || !text::is_valid_utf8(folder)) return std::nullopt;
  return fs::path(folder);
}

std::optional<fs::path> claude_config_dir() {
  if (auto folder = claude_config_dir_variable()) return folder;
  auto home = platform::home_dir();
  // Without a home folder either, claude_code_log_path returns nothing and no history is restored.
  if (!home) return std::nullopt;
  return *home / ".claude";
}

}  // namespace quaverlin::agents
