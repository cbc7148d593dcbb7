#pragma once
// The bug hunt's commands of the front end (and the web remote): starting,
// stopping and clearing a session's run, its bugs, and each agent's prompt.
// Turning bugs into tracker issues needs an issue tracker client and is not
// in the table until one exists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "mcp/excavator.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

struct ExcavatorStartResult {
  std::uint64_t known_issue_count = 0;
};
constexpr auto describe(records::tag<ExcavatorStartResult>) {
  return records::record<ExcavatorStartResult>(
      "ExcavatorStartResult", records::field("known_issue_count", &ExcavatorStartResult::known_issue_count));
}

// Nothing when `session_id` names an open session of the project
// `project_id`; an unknown project, or a session that is not one of the
// project's, is not found. A run, or a bug filed in the project's tracker,
// is for such a session only.
Result<void> require_session_of_project(app::AppState& state, const std::string& project_id,
                                        const std::string& session_id);

// The known issues come from the project's issue tracker; a project without
// a connected tracker starts with none. An unknown project, or a session that
// is not one of the project's, is not found.
Result<ExcavatorStartResult> excavator_start(app::AppState& state, const std::string& project_id,
                                             const std::string& session_id);
void excavator_stop(const std::string& session_id);
void excavator_cleanup(const std::optional<std::string>& session_id);
std::vector<ExcavatorBug> excavator_get_bugs(const std::string& session_id);
std::string excavator_build_prompt(const std::string& session_id, std::uint64_t agent_index, std::uint64_t total_agents);

void register_excavator_commands(commands::CommandTable& table);

}  // namespace quaverlin::mcp
