/*
 * Turns an agent's command name into the path of a program that can be run, and lists the built-in
 * agents with the outcome. A lookup tries PATH first, then the user's tool folders in a fixed
 * order, and stops at the first hit. The folder list is rebuilt from disk on each lookup, so a
 * tool folder created while the application runs is seen by the next one.
 */
#include "agents/agent_discovery.hpp"

#include <cstdlib>

#include "platform/executables.hpp"
#include "platform/known_folders.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a missing or unreadable path from throwing; it counts as no
// folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::vector<fs::path> agent_binary_search_dirs() {
  std::vector<fs::path> candidates;
  if (const auto home = platform::home_dir()) {
    for (const char* relative : {".local/bin", "go/bin", ".cargo/bin", ".npm-global/bin"}) {
      candidates.push_back(*home / relative);
    }
  }
  if (const auto data = platform::data_dir()) candidates.push_back(*data / "pnpm");
  std::vector<fs::path> folders;
  // The order is kept, as it decides which copy find_cli_binary returns when two folders hold the
  // same name.
  for (auto& folder : candidates) {
    if (is_folder(folder)) folders.push_back(std::move(folder));
  }
  return folders;
}

std::optional<fs::path> resolve_executable_path(const std::optional<fs::path>& path) {
  if (!path || path->empty()) return std::nullopt;
  if (!platform::is_executable_file(*path)) return std::nullopt;
  return *path;
}

bool is_executable_path(const fs::path& path) { return !path.empty() && resolve_executable_path(path).has_value(); }

std::optional<std::string> find_cli_binary(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A PATH result that fails the executable check does not end the search; the tool folders are
  // still tried.
  if (auto found = resolve_executable_path(platform::find_executable(name))) return found->string();
  for (const auto& folder : agent_binary_search_dirs()) {
    if (auto found = resolve_executable_path(folder / std::string{name})) return found->string();
  }
  return std::nullopt;
}

std::vector<AgentPreset> builtin_agent_presets() {
  struct Builtin {
    const char* id;
    const char* name;
    const char* description;
    const char* command;
  };
  constexpr Builtin kBuiltins[] = {
      {"claude-code", "Claude Code", "Anthropic's Claude Code agent", "claude"},
      {"codex", "OpenAI Codex", "OpenAI Codex coding agent", "codex"},
      {"opencode", "OpenCode", "OpenCode AI coding agent", "opencode"},
  };
  std::vector<AgentPreset> presets;
  for (const auto& builtin : kBuiltins) {
    const auto found = find_cli_binary(builtin.command);
    // A missing agent stays in the list: without codex, its preset has the command "codex" and
    // available false.
    presets.push_back(AgentPreset{builtin.id, builtin.name, builtin.description, found.value_or(builtin.command), {},
                                  found.has_value()});
  }
  return presets;
}

}  // namespace quaverlin::agents
