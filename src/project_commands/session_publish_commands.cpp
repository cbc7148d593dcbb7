// Rows for putting work on a project's origin: pushing a project branch, and
// dealing with commits pushed to a session's branch from outside.

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base_update/external_commit_check.hpp"
#include "commands/command_row.hpp"
#include "commands/git_commands.hpp"
#include "project_commands/project_commands.hpp"
#include "projects/external_commits.hpp"
#include "projects/publish_session.hpp"
#include "projects/push_project_branch.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::project_commands {

using app::AppState;
using commands::arg;
using commands::command;

namespace {

// The credentials of the session's project, for the pushes made for it.
// The import and the discard both force origin's copy of the session's
// branch: a record stored before the branch rules held may name a protected
// branch, refused here before anything is pushed.
Result<environment::ForgeTokenLookup> session_tokens(AppState& state, const std::string& session_id) {
  auto project_id = projects::session_project_id(state, session_id);
  if (!project_id) return fail(project_id.error());
  if (auto allowed = projects::require_publishable_branch(state, session_id,
                                                          session_registry::validate_session_branch_name);
      !allowed) {
    return fail(allowed.error());
  }
  return commands::project_account(state, *project_id);
}

Result<projects::ExternalBranchStateDto> external_branch_state(AppState& state, const std::string& session_id) {
  auto report = base_update::check_session_external_commits(state, session_id);
  if (!report) return fail(report.error());
  return projects::collect_session_branch_summaries(*report);
}

}  // namespace

void register_session_publish_commands(commands::CommandTable& t) {
  t.add(command("push_project_branch", [](AppState& s, std::string project_id, std::string branch) -> Result<void> {
    auto tokens = commands::project_account(s, project_id);
    if (!tokens) return fail(tokens.error());
    return projects::push_project_branch(s, project_id, branch, *tokens);
  }, arg<std::string>("project_id"), arg<std::string>("branch")));
  t.add(command("get_session_external_branch_state", [](AppState& s, std::string session_id) {
    return external_branch_state(s, session_id);
  }, arg<std::string>("session_id")));
  // Offline is refused before the session is looked up.
  t.add(command("import_session_external_commits", [](AppState& s, std::string session_id)
                    -> Result<projects::ImportExternalCommitsResultDto> {
    if (!s.network_online().load()) {
      return fail(AppError::invalid_operation(std::string(projects::kImportOfflineMessage)));
    }
    auto tokens = session_tokens(s, session_id);
    if (!tokens) return fail(tokens.error());
    return projects::import_session_external_commits(s, session_id, *tokens);
  }, arg<std::string>("session_id")));
  // `expected_tip`: the newest outside commit the user was shown; without it
  // (an older caller) whatever origin holds past the publish goes.
  t.add(command("discard_session_external_commits",
                [](AppState& s, std::string session_id, std::optional<std::string> expected_tip) -> Result<bool> {
    if (!s.network_online().load()) {
      return fail(AppError::invalid_operation(std::string(projects::kDiscardOfflineMessage)));
    }
    auto tokens = session_tokens(s, session_id);
    if (!tokens) return fail(tokens.error());
    return projects::discard_session_external_commits(s, session_id, *tokens, expected_tip);
  }, arg<std::string>("session_id"), commands::optional_arg<std::string>("expected_tip")));
}

}  // namespace quaverlin::project_commands
