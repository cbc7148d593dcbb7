#include "agent_configs/claude_config_folder.hpp"

#include <system_error>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "agent_configs/mcp_registration.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

Result<fs::path> prepare_claude_config_folder() {
  const auto folder = claude_config_dir();
  if (!folder) return fail(AppError::environmental("Claude Code's configuration folder is unknown: no home folder"));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  const auto home_file = claude_user_config_path();
  const fs::path folder_file = *folder / ".claude.json";
  // With CLAUDE_CONFIG_DIR set the CLI reads the folder's file everywhere.
  if (!home_file || *home_file == folder_file) return *folder;
  if (!fs::exists(folder_file, ec) && fs::exists(*home_file, ec)) {
    // A copy keeps the sign-in, the onboarding and the user's own servers.
    fs::copy_file(*home_file, folder_file, fs::copy_options::skip_existing, ec);
    fs::permissions(folder_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  auto home = read_json_config(*home_file);
  if (!home) return fail(home.error());
  const std::string_view servers[] = {"mcpServers"};
  const std::string_view ours[] = {"mcpServers", kMcpEntryName};
  const json::Value* entry = home->find(ours);
  if (entry == nullptr) return *folder;
  const json::Value registration = *entry;
  auto written = edit_json_config(folder_file, [&](JsonTextEdit& edit) -> Result<void> {
    const json::Value* have = edit.find(ours);
    if (have != nullptr && *have == registration) return {};
    return edit.set(servers, kMcpEntryName, registration);
  });
  if (!written) return fail(written.error());
  return *folder;
}

}  // namespace quaverlin::agent_configs
