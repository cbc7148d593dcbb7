#include "agent_configs/agent_cli.hpp"

#include <fmt/format.h>

#include "agent_configs/agent_paths.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agent_configs {

Result<platform::ProcessOutput> run_agent_cli(std::string_view program, const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd) {
  platform::ProcessSpec spec;
  spec.program = std::string(program);
  spec.args = args;
  spec.cwd = cwd;
  spec.timeout = kAgentCliTimeLimit;
  spec.output_limit = 4 * 1024 * 1024;
  auto output = platform::run_process(spec);
  if (!output) return fail(AppError::internal(fmt::format("Failed to run {}: {}", program, output.error().text())));
  return output;
}

std::optional<ConfigFileTurn> agent_cli_write_turn(std::string_view agent_type) {
  const auto file = agent_type == "codex"         ? codex_config_path()
                    : agent_type == "claude-code" ? claude_user_config_path()
                                                  : std::nullopt;
  if (!file) return std::nullopt;
  return config_file_turn(*file);
}

std::string cli_error_text(const platform::ProcessOutput& output) {
  std::string text = text::lossy_utf8(output.stderr_text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? output.status_text() : text;
}

}  // namespace quaverlin::agent_configs
