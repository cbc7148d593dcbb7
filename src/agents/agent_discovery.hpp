#pragma once
// Finding agent CLIs: on PATH first, then in the user's tool folders, where
// package managers put the programs they install for one user.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::agents {

// An installed (or missing) built-in agent, as offered to the front end.
struct AgentPreset {
  std::string id;
  std::string name;
  std::string description;
  std::string command;  // the full path when found, else the bare name
  std::vector<std::string> args;
  bool available = false;
};
constexpr auto describe(records::tag<AgentPreset>) {
  using R = AgentPreset;
  return records::record<R>("AgentPreset", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("description", &R::description), records::field("command", &R::command),
                            records::field("args", &R::args), records::field("available", &R::available));
}

// The user's tool folders that exist: ~/.local/bin, ~/go/bin, ~/.cargo/bin,
// ~/.npm-global/bin and pnpm's folder in the data folder.
[[nodiscard]] std::vector<std::filesystem::path> agent_binary_search_dirs();

// The first executable `name` on PATH, then in the tool folders.
[[nodiscard]] std::optional<std::string> find_cli_binary(std::string_view name);

// The path itself when it names an executable regular file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_executable_path(
    const std::optional<std::filesystem::path>& path);
[[nodiscard]] bool is_executable_path(const std::filesystem::path& path);

// Claude Code, Codex and OpenCode, each found or not.
[[nodiscard]] std::vector<AgentPreset> builtin_agent_presets();

}  // namespace quaverlin::agents
