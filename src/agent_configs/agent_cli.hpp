#pragma once
// Running an agent CLI's own subcommand (`mcp add`, `mcp get`, ...): no
// shell, standard input empty, both outputs captured, and a time limit, so a
// CLI that waits for a login prompt or a network cannot hold a background
// task forever.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_configs/config_file.hpp"
#include "error/app_error.hpp"
#include "platform/process.hpp"

namespace quaverlin::agent_configs {

inline constexpr std::chrono::seconds kAgentCliTimeLimit{120};

// The finished run (look at success()), or the internal error
// "Failed to run <program>: <cause>" when it could not be started.
Result<platform::ProcessOutput> run_agent_cli(std::string_view program, const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The turn (config_file.hpp) of the file that the agent type's own `mcp add`
// and `mcp remove` rewrite (Claude Code's user file, Codex's config.toml),
// held around such runs; none for the other types or without a home folder.
[[nodiscard]] std::optional<ConfigFileTurn> agent_cli_write_turn(std::string_view agent_type);

// The run's standard error as text (invalid UTF-8 replaced), or its status
// when it printed nothing there.
[[nodiscard]] std::string cli_error_text(const platform::ProcessOutput& output);

}  // namespace quaverlin::agent_configs
