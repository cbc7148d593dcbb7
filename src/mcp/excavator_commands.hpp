#pragma once
// The bug hunt's commands of the front end (and the web remote): starting,
// stopping and clearing a session's run, where it stands, its bugs, and each
// agent's prompt.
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
  // Written, true, only when the session's run was active already: it goes
  // on with the bugs it has, and its agents were told their prompt before.
  std::optional<bool> already_running = std::nullopt;
};
constexpr auto describe(records::tag<ExcavatorStartResult>) {
  using R = ExcavatorStartResult;
  return records::record<R>("ExcavatorStartResult", records::field("known_issue_count", &R::known_issue_count),
                            records::field("already_running", &R::already_running).skip_if_none());
}

// Where a session's run stands, for a view that opens on it (or comes back
// to it) after another client started or stopped it.
struct ExcavatorRunSummary {
  bool active = false;
  std::uint64_t bug_count = 0;
};
constexpr auto describe(records::tag<ExcavatorRunSummary>) {
  using R = ExcavatorRunSummary;
  return records::record<R>("ExcavatorRunSummary", records::field("active", &R::active),
                            records::field("bug_count", &R::bug_count));
}

// Nothing when `session_id` names an open session of the project
// `project_id`; an unknown project, or a session that is not one of the
// project's, is not found. A run, or a bug filed in the project's tracker,
// is for such a session only.
Result<void> require_session_of_project(app::AppState& state, const std::string& project_id,
                                        const std::string& session_id);

// The known issues come from the project's issue tracker; a project without
// a connected tracker starts with none. An unknown project, or a session that
// is not one of the project's, is not found. A start never loses bugs the
// user did not give up: a run still active goes on with its bugs (the answer
// says it was running), and a stopped one starts again with the bugs it
// kept, unless `drop_bugs` asks for an empty list.
Result<ExcavatorStartResult> excavator_start(app::AppState& state, const std::string& project_id,
                                             const std::string& session_id, bool drop_bugs = false);
void excavator_stop(const std::string& session_id);
void excavator_cleanup(const std::optional<std::string>& session_id);
std::vector<ExcavatorBug> excavator_get_bugs(const std::string& session_id);
// Nothing when the session has no run.
std::optional<ExcavatorRunSummary> excavator_get_status(const std::string& session_id);
std::string excavator_build_prompt(const std::string& session_id, std::uint64_t agent_index, std::uint64_t total_agents);

void register_excavator_commands(commands::CommandTable& table);

}  // namespace quaverlin::mcp
