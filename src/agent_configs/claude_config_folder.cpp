#include "agent_configs/claude_config_folder.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "agent_configs/mcp_registration.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

namespace {

// Entries the program writes into ~/.claude.json: its own server's and those
// of the servers installed through it ("quaverlin-custom/<name>").
bool program_entry(std::string_view name) {
  return name == kMcpEntryName || name.starts_with("quaverlin-custom-");
}

}  // namespace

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
  // The program's own entries (its server and the servers installed through
  // it) follow the home's, removals included: a removed server would keep
  // running there with its secrets. The user's other entries are left as
  // they are in each file.
  const std::string_view servers[] = {"mcpServers"};
  const json::Value* home_servers = home->find(servers);
  json::Object wanted;
  if (home_servers != nullptr && home_servers->is_object()) {
    for (const auto& [name, entry] : home_servers->as_object()) {
      if (program_entry(name)) wanted.insert_or_assign(name, entry);
    }
  }
  auto written = edit_json_config(folder_file, [&](JsonTextEdit& edit) -> Result<void> {
    std::vector<std::string> gone;
    if (const json::Value* have = edit.find(servers); have != nullptr && have->is_object()) {
      for (const auto& [name, entry] : have->as_object()) {
        if (program_entry(name) && !wanted.contains(name)) gone.push_back(name);
      }
    }
    for (const auto& name : gone) {
      if (auto removed = edit.remove(servers, name); !removed) return fail(removed.error());
    }
    for (const auto& [name, entry] : wanted) {
      const std::string_view member[] = {"mcpServers", name};
      if (const json::Value* have = edit.find(member); have != nullptr && *have == entry) continue;
      if (auto set = edit.set(servers, name, entry); !set) return fail(set.error());
    }
    return {};
  });
  if (!written) return fail(written.error());
  return *folder;
}

}  // namespace quaverlin::agent_configs
