#include "agent_configs/claude_config_folder.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "agent_configs/mcp_registration.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

namespace {

// The program's entries of the list at `servers` made those of `wanted`.
Result<void> mirror_program_entries(JsonTextEdit& edit, JsonPath servers, const json::Object& wanted) {
  std::vector<std::string> gone;
  if (const json::Value* have = edit.find(servers); have != nullptr && have->is_object()) {
    for (const auto& [name, entry] : have->as_object()) {
      if (claude_program_entry(name) && !wanted.contains(name)) gone.push_back(name);
    }
  }
  for (const auto& name : gone) {
    if (auto removed = edit.remove(servers, name); !removed) return fail(removed.error());
  }
  for (const auto& [name, entry] : wanted) {
    std::vector<std::string_view> member(servers.begin(), servers.end());
    member.push_back(name);
    if (const json::Value* have = edit.find(member); have != nullptr && *have == entry) continue;
    if (auto set = edit.set(servers, name, entry); !set) return fail(set.error());
  }
  return {};
}

// The folders of the file's per-folder lists that hold an entry of the program.
std::vector<std::string> folders_with_program_entries(const JsonTextEdit& document) {
  std::vector<std::string> folders;
  const std::string_view projects[] = {"projects"};
  const json::Value* all = document.find(projects);
  if (all == nullptr || !all->is_object()) return folders;
  for (const auto& [key, config] : all->as_object()) {
    const std::string_view servers[] = {"projects", key, "mcpServers"};
    if (!claude_program_entries(document, servers).empty()) folders.push_back(key);
  }
  return folders;
}

}  // namespace

bool claude_program_entry(std::string_view name) {
  // Entries the program writes into ~/.claude.json: its own server's and
  // those of the servers installed through it ("quaverlin-custom/<name>").
  return name == kMcpEntryName || name.starts_with("quaverlin-custom-");
}

json::Object claude_program_entries(const JsonTextEdit& document, JsonPath servers) {
  json::Object entries;
  const json::Value* have = document.find(servers);
  if (have == nullptr || !have->is_object()) return entries;
  for (const auto& [name, entry] : have->as_object()) {
    if (claude_program_entry(name)) entries.insert_or_assign(name, entry);
  }
  return entries;
}

Result<void> mirror_claude_folder_entries(JsonTextEdit& document, std::string_view folder, const json::Object& wanted) {
  const std::string_view servers[] = {"projects", folder, "mcpServers"};
  const std::string_view projects[] = {"projects"};
  const std::string_view at[] = {"projects", folder};
  if (wanted.empty() && document.find(servers) == nullptr) return {};
  if (auto mirrored = mirror_program_entries(document, servers, wanted); !mirrored) return mirrored;
  const json::Value* config = document.find(at);
  if (config != nullptr && config->is_object() && config->as_object().size() == 1) {
    const json::Value* list = config->as_object().find("mcpServers");
    if (list != nullptr && list->is_object() && list->as_object().empty()) {
      if (auto removed = document.remove(projects, folder); !removed) return fail(removed.error());
    }
  }
  return {};
}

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
  const json::Object wanted = claude_program_entries(*home, servers);
  // A project's servers, in the lists of its sessions' worktrees, follow as well.
  std::vector<std::pair<std::string, json::Object>> wanted_folders;
  for (const auto& key : folders_with_program_entries(*home)) {
    const std::string_view list[] = {"projects", key, "mcpServers"};
    wanted_folders.emplace_back(key, claude_program_entries(*home, list));
  }
  auto written = edit_json_config(folder_file, [&](JsonTextEdit& edit) -> Result<void> {
    if (auto mirrored = mirror_program_entries(edit, servers, wanted); !mirrored) return mirrored;
    for (const auto& [key, entries] : wanted_folders) {
      if (auto mirrored = mirror_claude_folder_entries(edit, key, entries); !mirrored) return mirrored;
    }
    for (const auto& key : folders_with_program_entries(edit)) {
      const bool kept =
          std::ranges::any_of(wanted_folders, [&](const auto& wanted_folder) { return wanted_folder.first == key; });
      if (kept) continue;
      if (auto mirrored = mirror_claude_folder_entries(edit, key, {}); !mirrored) return mirrored;
    }
    return {};
  });
  if (!written) return fail(written.error());
  return *folder;
}

}  // namespace quaverlin::agent_configs
