#include "agent_config_commands/agent_program.hpp"

#include <filesystem>

#include "agents/agent_discovery.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::agent_config_commands {

AgentProgramCheck check_agent_program(std::string_view program) {
  const std::string_view name = text::trim_white_space(program);
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path path{std::string(name)};
    if (!path.is_absolute() || !agents::is_executable_path(path)) return {};
    return AgentProgramCheck{true, path.string()};
  }
  if (auto found = agents::find_cli_binary(name)) return AgentProgramCheck{true, std::move(*found)};
  return {};
}

}  // namespace quaverlin::agent_config_commands
