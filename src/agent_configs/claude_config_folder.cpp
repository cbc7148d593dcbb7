#include "agent_configs/claude_config_folder.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "agent_configs/lock_folder.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"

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

// The program's entries of a user file: its own server list's and each
// folder's.
struct ProgramEntries {
  json::Object servers;
  std::vector<std::pair<std::string, json::Object>> folders;
};

ProgramEntries program_entries_of(const JsonTextEdit& document) {
  const std::string_view servers[] = {"mcpServers"};
  ProgramEntries entries{claude_program_entries(document, servers), {}};
  for (const auto& key : folders_with_program_entries(document)) {
    const std::string_view list[] = {"projects", key, "mcpServers"};
    entries.folders.emplace_back(key, claude_program_entries(document, list));
  }
  return entries;
}

// Makes the program's entries of `edit` those of `wanted`, removals
// included; the user's other entries are left as they are.
Result<void> mirror_entries(JsonTextEdit& edit, const ProgramEntries& wanted) {
  const std::string_view servers[] = {"mcpServers"};
  if (auto mirrored = mirror_program_entries(edit, servers, wanted.servers); !mirrored) return mirrored;
  for (const auto& [key, entries] : wanted.folders) {
    if (auto mirrored = mirror_claude_folder_entries(edit, key, entries); !mirrored) return mirrored;
  }
  for (const auto& key : folders_with_program_entries(edit)) {
    const bool kept = std::ranges::any_of(wanted.folders, [&](const auto& folder) { return folder.first == key; });
    if (kept) continue;
    if (auto mirrored = mirror_claude_folder_entries(edit, key, {}); !mirrored) return mirrored;
  }
  return {};
}

// The copies confined starts show in place of the folder's file, by key.
struct FollowedCopies {
  std::mutex mutex;
  std::map<std::string, fs::path, std::less<>> copies;
};

FollowedCopies& followed_copies() {
  static auto* copies = new FollowedCopies;  // outlives every terminal
  return *copies;
}

// Gives `copy` the program's entries of `wanted`, written into the file
// itself (never renamed over: the sandbox holds the file, not its name), in
// the lock the CLI takes around its writes of the folder's file `file`,
// which is the one it writes the copy under.
Result<void> bring_copy_in_step(const fs::path& copy, const fs::path& file, const ProgramEntries& wanted) {
  auto lock = take_lock_folder(fs::path(file.string() + ".lock"));
  if (!lock) return fail(lock.error());
  const platform::UniqueFd fd(::open(copy.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxConfigFileBytes) {
    return fail(AppError::io(fmt::format("{} is not a file of its size that can be brought in step", copy.string())));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return fail(AppError::io(fmt::format("Failed to read {}", copy.string())));
  }
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  auto document = JsonTextEdit::parse(blank ? std::string("{}") : text);
  if (!document) {
    return fail(AppError::config(fmt::format("Failed to parse {}: {}", copy.string(), document.error().text())));
  }
  if (auto mirrored = mirror_entries(*document, wanted); !mirrored) return mirrored;
  const std::string& edited = document->text();
  if (edited == text) return {};
  if (::pwrite(fd.get(), edited.data(), edited.size(), 0) != static_cast<ssize_t>(edited.size()) ||
      ::ftruncate(fd.get(), static_cast<off_t>(edited.size())) != 0) {
    return fail(AppError::io(fmt::format("Failed to write {}", copy.string())));
  }
  return {};
}

// Every followed copy given the program's entries of the folder's file.
void bring_followed_copies_in_step(const fs::path& file) {
  auto& followed = followed_copies();
  std::lock_guard lock(followed.mutex);
  if (followed.copies.empty()) return;
  auto current = read_json_config(file);
  if (!current) {
    logging::logger("quaverlin_lib::agent_configs")
        ->warn("Claude Code's sandboxed copies were not brought in step: {}", current.error().display());
    return;
  }
  const ProgramEntries wanted = program_entries_of(*current);
  for (const auto& [key, copy] : followed.copies) {
    if (auto done = bring_copy_in_step(copy, file, wanted); !done) {
      logging::logger("quaverlin_lib::agent_configs")
          ->warn("Claude Code's sandboxed copy {} was not brought in step: {}", copy.string(), done.error().display());
    }
  }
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
  if (!home_file || *home_file == folder_file) {
    bring_followed_copies_in_step(folder_file);
    return *folder;
  }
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
  // they are in each file. A project's servers, in the lists of its
  // sessions' worktrees, follow as well.
  const ProgramEntries wanted = program_entries_of(*home);
  auto written = edit_json_config(folder_file, [&](JsonTextEdit& edit) { return mirror_entries(edit, wanted); });
  if (!written) return fail(written.error());
  bring_followed_copies_in_step(folder_file);
  return *folder;
}

Result<void> follow_claude_config_copy(std::string key, const fs::path& copy) {
  const auto folder = claude_config_dir();
  if (!folder) return fail(AppError::environmental("Claude Code's configuration folder is unknown: no home folder"));
  const fs::path file = *folder / ".claude.json";
  auto& followed = followed_copies();
  std::lock_guard lock(followed.mutex);
  followed.copies.insert_or_assign(std::move(key), copy);
  // What the folder's file was given since the copy was made.
  auto current = read_json_config(file);
  if (!current) return fail(current.error());
  return bring_copy_in_step(copy, file, program_entries_of(*current));
}

void stop_following_claude_config_copy(std::string_view key) {
  auto& followed = followed_copies();
  std::lock_guard lock(followed.mutex);
  if (auto found = followed.copies.find(key); found != followed.copies.end()) followed.copies.erase(found);
}

}  // namespace quaverlin::agent_configs
