/*
 * Offers the bug hunt to the application's command table and builds the text its agents are
 * started with. Starting a run checks the session against the database and loads the known issues
 * before it touches the registry; stopping, clearing and reading go straight to the registry by
 * session id, without that check. The prompt lists the known issues stored by the latest start, so
 * it has to be built after excavator_start.
 */
#include "mcp/excavator_commands.hpp"

#include "commands/command_row.hpp"
#include "db/projects.hpp"
#include "mcp/excavator_issues.hpp"

namespace quaverlin::mcp {

Result<void> require_session_of_project(app::AppState& state, const std::string& project_id,
                                        const std::string& session_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (auto project = db::fetch_project(*db->pool, project_id); !project) return fail(project.error());
  // The project id is part of the condition, so a session of another project is not found, and
  // neither is a deleted one. The result has two layers: the outer one fails when the query fails,
  // the inner one is empty when no row matched.
  auto session = db->pool->fetch_optional(
      "SELECT id FROM sessions_v2 WHERE id = ? AND project_id = ? AND deleted_at IS NULL", {session_id, project_id},
      [](db::Row& r) { return r.text("id"); });
  if (!session) return fail(session.error());
  if (!*session) return fail(AppError::not_found("Session not found: " + session_id));
  return {};
}

Result<ExcavatorStartResult> excavator_start(app::AppState& state, const std::string& project_id,
                                             const std::string& session_id, bool drop_bugs) {
  // A run is kept for a session of the project only: an unknown id would
  // otherwise get a run (and an answer) of its own.
  if (auto checked = require_session_of_project(state, project_id, session_id); !checked) return fail(checked.error());
  // The open issues that read as bugs; a tracker out of reach gives none.
  auto known = load_known_issues(state, project_id);
  // Counted here because the list is moved into the registry below.
  const auto count = known.size();
  ExcavatorStartResult result{count};
  // Starting an active run is no error: its bugs stay, drop_bugs has no effect, and its known
  // issues are still replaced by those just loaded. Only the flag in the result tells the caller.
  if (excavator_registry().start_run(session_id, std::move(known), drop_bugs) == RunStart::already_active) {
    result.already_running = true;
  }
  return result;
}

void excavator_stop(const std::string& session_id) { excavator_registry().stop_run(session_id); }

void excavator_cleanup(const std::optional<std::string>& session_id) {
  // A missing or empty id does nothing; it never means all sessions.
  if (session_id && !session_id->empty()) excavator_registry().clear_run(*session_id);
}

std::vector<ExcavatorBug> excavator_get_bugs(const std::string& session_id) {
  return excavator_registry().bugs(session_id);
}

// Gives the number of bugs rather than the bugs, and none when the session has no run, which
// differs from a stopped run with zero bugs.
std::optional<ExcavatorRunSummary> excavator_get_status(const std::string& session_id) {
  auto status = excavator_registry().status(session_id);
  if (!status) return std::nullopt;
  return ExcavatorRunSummary{status->active, status->bugs.size()};
}

std::string excavator_build_prompt(const std::string& session_id, std::uint64_t agent_index, std::uint64_t total_agents) {
  const auto known = excavator_registry().known_issues(session_id);
  std::string issues;
  // Also the text for a session without a run, since the registry gives an empty list for it.
  if (known.empty()) issues = "(none)";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) issues += '\n';
    // Numbered from 1, one issue to a line and no newline after the last; the url follows in
    // brackets only when the issue has one.
    issues += std::to_string(i + 1) + ". " + known[i].title;
    if (known[i].url) issues += " (" + *known[i].url + ")";
  }
  std::string focus;
  // agent_index counts from 0: index 0 of 3 reads "You are agent 1 of 3". A lone agent gets no
  // such paragraph, and focus then adds nothing to the prompt.
  if (total_agents >= 2) {
    focus = "\nYou are agent " + std::to_string(agent_index + 1) + " of " + std::to_string(total_agents) +
            ". Focus on different files than the other agents to maximize coverage. Check excavator_list first to "
            "see what's already been found.\n";
  }
  // The tool names and argument names in this text must match what the dispatcher routes and the
  // tools accept: after a rename there, agents would be told to call something that answers
  // "Unknown tool".
  return "Find bugs in this project. Don't find things that are maybes, don't make things up. I want real, solid "
         "bugs \xE2\x80\x94 accuracy is more important than quantity. If the code is perfect, that's fine.\n" +
         focus +
         "\nWORKFLOW:\n"
         "1. Call the `excavator_list` MCP tool first to see what's already been found.\n"
         "2. Explore and analyze the codebase for real bugs.\n"
         "3. For each confirmed bug, call `excavator_add` with title, description, file, start_line, end_line, "
         "severity (critical/high/medium/low/info), and confidence (0-100%).\n"
         "4. When finished, output \"EXCAVATOR_ROUND_COMPLETE\" on its own line.\n\n"
         "KNOWN ISSUES (do not duplicate these):\n" +
         issues;
}

// Each entry gives a command name, a callable and its argument descriptions, which stand in the
// order of the callable's parameters. Several neighbouring parameters are strings, so swapping two
// descriptions would still compile and pass the wrong ids.
void register_excavator_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  table.add(command("excavator_start",
                    [](app::AppState& state, std::string project_id, std::string session_id,
                       std::optional<bool> drop_bugs) {
                      // A caller that leaves out drop_bugs keeps the bugs of a stopped run.
                      return excavator_start(state, project_id, session_id, drop_bugs.value_or(false));
                    },
                    arg<std::string>("project_id"), arg<std::string>("session_id"), optional_arg<bool>("drop_bugs")));
  table.add(command("excavator_stop", [](app::AppState&, std::string session_id) { excavator_stop(session_id); },
                    arg<std::string>("session_id")));
  table.add(command("excavator_cleanup",
                    [](app::AppState&, std::optional<std::string> session_id) { excavator_cleanup(session_id); },
                    optional_arg<std::string>("session_id")));
  table.add(command("excavator_get_bugs",
                    [](app::AppState&, std::string session_id) { return excavator_get_bugs(session_id); },
                    arg<std::string>("session_id")));
  table.add(command("excavator_get_status",
                    [](app::AppState&, std::string session_id) { return excavator_get_status(session_id); },
                    arg<std::string>("session_id")));
  table.add(command("excavator_build_prompt",
                    [](app::AppState&, std::string session_id, std::uint64_t agent_index, std::uint64_t total_agents) {
                      return excavator_build_prompt(session_id, agent_index, total_agents);
                    },
                    arg<std::string>("session_id"), arg<std::uint64_t>("agent_index", "usize"),
                    arg<std::uint64_t>("total_agents", "usize")));
  // Registered directly, without a lambda. It takes the session id before the project id, the
  // reverse of excavator_start.
  table.add(command("excavator_promote_bugs", &excavator_promote_bugs, arg<std::string>("session_id"),
                    arg<std::string>("project_id"), arg<std::vector<std::string>>("bug_ids")));
}

}  // namespace quaverlin::mcp
