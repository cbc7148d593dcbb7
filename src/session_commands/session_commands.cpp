/*
 * Connects command names to the functions that carry them out, and holds the one command body that
 * lives here, the consent to run a project's own commands. Each entry gives a name, a lambda
 * taking the application state plus typed arguments, and a description of those arguments; the
 * lambda passes them on and returns the result or error as it comes. Reading and setting the
 * consent share a single function, so both answer with the same freshly read state.
 */
#include "session_commands/session_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "db/projects.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/session_deletion_commands.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_list.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "session_commands/substrate_picker.hpp"
#include "session_registry/code_consent.hpp"
#include "session_workspace/session_worktree.hpp"

namespace quaverlin::session_commands {

using app::AppState;
using commands::arg;
using commands::command;

namespace {

// Serves both consent commands. Without `allowed` it only reads; with `allowed`, true or false, it
// first stores the decision and then reads it back. `session_id` and `shown_hash` matter only when
// a decision is being stored.
Result<session_registry::ProjectCodeConsent> project_code_consent(AppState& state, const std::string& project_id,
                                                                  std::optional<bool> allowed,
                                                                  std::optional<std::string> session_id = {},
                                                                  std::optional<std::string> shown_hash = {}) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  // Loaded once and used for the hash comparison, the storing and the final read, so the decision
  // is recorded for exactly the configuration that was compared, even if the file changes
  // meanwhile.
  auto config = projects::load_project_config_or_default(project->path);
  if (!config) return fail(config.error());
  // The consent is given for the commands the user was shown: a
  // configuration that changed since (a teammate's, synchronised meanwhile)
  // is shown again first.
  if (allowed && *allowed && shown_hash && *shown_hash != session_registry::project_code_content_hash(*config)) {
    // Returned before anything is stored, so an earlier decision stays as it was. A refusal
    // (`allowed` false) skips the comparison, since it can be recorded whatever the commands are
    // now.
    return fail(AppError::invalid_operation(
        "The project's commands changed since they were shown: look at them again before allowing them."));
  }
  if (allowed) {
    // The mise and direnv files approved are those of the project folder and
    // of the session's worktree the user allowed from.
    std::vector<std::filesystem::path> approve_from{project->path};
    // A session id adds that session's worktree to the project folder; without one, only the
    // project folder is passed on.
    if (session_id) {
      auto sessions = state.sessions();
      auto record = sessions ? sessions->get_session_state(*session_id) : std::nullopt;
      // One answer covers three cases: no session manager, a session the registry does not hold,
      // and a session of another project. The project check matters because the worktree path is
      // built from the session id alone, and would otherwise bring another project's folder into
      // this consent.
      if (!record || record->project_id != project_id) return fail(AppError::not_found("Session not found"));
      approve_from.push_back(session_workspace::session_worktree_folder(*session_id));
    }
    if (auto stored = session_registry::set_project_code_consent(*db, project_id, *config, *allowed, approve_from);
        !stored) {
      return fail(stored.error());
    }
  }
  // Read back from the database and not assembled from the arguments, so the caller sees what was
  // actually stored.
  return session_registry::read_project_code_consent(*db->pool, project_id, *config);
}

}  // namespace

// The argument descriptions stand in the order of the lambda's parameters after `AppState&`, and
// their types have to agree. The quoted names belong to the interface: renaming one changes what
// callers must send, while renaming a lambda parameter changes nothing for them.
void register_session_commands(commands::CommandTable& t) {
  // Commands with many inputs take a single structure under the name "request" instead of separate
  // arguments.
  t.add(command("create_session", [](AppState& s, CreateSessionRequest request) {
    return create_session(s, request);
  }, arg<CreateSessionRequest>("request")));
  t.add(command("create_session_for_branch", [](AppState& s, CreateSessionForBranchRequest request) {
    return create_session_for_branch(s, request);
  }, arg<CreateSessionForBranchRequest>("request")));
  t.add(command("create_session_for_issue", [](AppState& s, CreateSessionForIssueRequest request) {
    return create_session_for_issue(s, request);
  }, arg<CreateSessionForIssueRequest>("request")));
  t.add(command("create_session_for_pr", [](AppState& s, CreateSessionForPrRequest request) {
    return create_session_for_pr(s, request);
  }, arg<CreateSessionForPrRequest>("request")));
  // The time is sent as "recording_abs_time_ms", although the lambda calls it `at_ms`.
  t.add(command("fork_session_from_recording_time", [](AppState& s, std::string session_id, std::int64_t at_ms) {
    return fork_session_from_recording_time(s, session_id, at_ms);
  }, arg<std::string>("session_id"), arg<std::int64_t>("recording_abs_time_ms")));
  t.add(command("fork_session_from_checkpoint", [](AppState& s, std::string session_id, std::string checkpoint_id) {
    return fork_session_from_checkpoint(s, session_id, checkpoint_id);
  }, arg<std::string>("session_id"), arg<std::string>("checkpoint_id")));
  // All three arguments may be left out. A call with only a limit of 20 becomes `SessionPage{0,
  // 20, ""}`; a missing limit stays empty and is not replaced by a number here.
  t.add(command(
      "list_sessions",
      [](AppState& s, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
         std::optional<std::string> query) {
        return list_sessions_text(s, SessionPage{offset.value_or(0), limit, query.value_or(std::string())});
      },
      commands::optional_arg<std::uint64_t>("offset"), commands::optional_arg<std::uint64_t>("limit"),
      commands::optional_arg<std::string>("query")));
  t.add(command("get_session", [](AppState& s, std::string session_id) {
    return get_session_response(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("check_session_deletion_safety", [](AppState& s, std::string session_id) {
    return check_session_deletion_safety(s, session_id);
  }, arg<std::string>("session_id")));
  // Marks the session deleted so that it can still be restored. With `delete_remote_branch` true
  // the answer waits for the clean-up and reports its outcome; with false the clean-up runs after
  // the answer, which then carries an empty outcome.
  t.add(command("delete_session", [](AppState& s, std::string session_id, bool delete_remote_branch) {
    return delete_session(s, session_id, delete_remote_branch);
  }, arg<std::string>("session_id"), arg<bool>("delete_remote_branch")));
  // Works only on a session that `delete_session` has already marked deleted; for others it
  // answers "not found" before touching anything.
  t.add(command("permanently_delete_session", [](AppState& s, std::string session_id, bool delete_remote_branch) {
    return permanently_delete_session(s, session_id, delete_remote_branch);
  }, arg<std::string>("session_id"), arg<bool>("delete_remote_branch")));
  // Does the soft deletion and the final removal in one call, and refuses a session that is not
  // quarantined. The branch is kept, which is why there is no `delete_remote_branch` argument.
  t.add(command("safe_delete_quarantined_session", [](AppState& s, std::string session_id) {
    return safe_delete_quarantined_session(s, session_id);
  }, arg<std::string>("session_id")));
  // Can block: it takes the project's creation lock first, so it waits while another holder is at
  // work on that project.
  t.add(command("restore_session", [](AppState& s, std::string session_id) {
    return restore_session(s, session_id);
  }, arg<std::string>("session_id")));
  // Looks up the branch, history and recording for each deleted session, so the cost grows with
  // their number.
  t.add(command("list_deleted_sessions", [](AppState& s, std::string project_id) {
    return list_deleted_sessions(s, project_id);
  }, arg<std::string>("project_id")));
  t.add(command("is_session_closed_cmd", [](AppState& s, std::string session_id) {
    return is_session_closed_cmd(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("close_session", [](AppState& s, std::string session_id) {
    return close_session(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("rename_session", [](AppState& s, std::string session_id, std::string title) {
    return rename_session(s, session_id, title);
  }, arg<std::string>("session_id"), arg<std::string>("title")));
  t.add(command("update_session_model", [](AppState& s, std::string session_id, std::string model) {
    return update_session_model(s, session_id, model);
  }, arg<std::string>("session_id"), arg<std::string>("model")));
  t.add(command("clear_session_pr", [](AppState& s, std::string session_id) {
    return clear_session_pr(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("persist_session_branch", [](AppState& s, std::string session_id, std::string branch_name) {
    return persist_session_branch(s, session_id, branch_name);
  }, arg<std::string>("session_id"), arg<std::string>("branch_name")));
  t.add(command("rename_session_branch", [](AppState& s, std::string session_id, std::string new_branch_name) {
    return rename_session_branch(s, session_id, new_branch_name);
  }, arg<std::string>("session_id"), arg<std::string>("new_branch_name")));
  t.add(command("switch_session_branch", [](AppState& s, std::string session_id, std::string target_branch) {
    return switch_session_branch(s, session_id, target_branch);
  }, arg<std::string>("session_id"), arg<std::string>("target_branch")));
  t.add(command("get_session_branch_context", [](AppState& s, std::string session_id) {
    return get_session_branch_context(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("ensure_session_worktree", [](AppState& s, std::string session_id) {
    return ensure_session_worktree(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("list_substrate_base_update_progress", [](AppState& s) {
    return list_substrate_base_update_progress(s);
  }));
  t.add(command("list_substrate_sessions_for_project", [](AppState& s, std::string project_id) {
    return list_substrate_sessions_for_project(s, project_id);
  }, arg<std::string>("project_id")));
  // Branch, issue and pull request are each optional and passed on as given; no check is made here
  // on how many of them are set.
  t.add(command("list_substrate_sessions_for_launch_source",
                [](AppState& s, std::string project_id, std::optional<std::string> branch_name,
                   std::optional<std::string> issue_id, std::optional<std::int64_t> pr_number) {
                  return list_substrate_sessions_for_launch_source(s, project_id, branch_name, issue_id, pr_number);
                },
                arg<std::string>("project_id"), commands::optional_arg<std::string>("branch_name"),
                commands::optional_arg<std::string>("issue_id"), commands::optional_arg<std::int64_t>("pr_number")));
  t.add(command("open_substrate_session", [](AppState& s, OpenSubstrateSessionRequest request) {
    return open_substrate_session(s, request);
  }, arg<OpenSubstrateSessionRequest>("request")));
  // A missing "base_branch" arrives as an empty optional, which is distinct from an empty string.
  t.add(command("update_session_base_branch", [](AppState& s, std::string session_id,
                                                 std::optional<std::string> base_branch) {
    return update_session_base_branch(s, session_id, base_branch);
  }, arg<std::string>("session_id"), commands::optional_arg<std::string>("base_branch")));
  // The empty `allowed` is what makes this a pure read.
  t.add(command("get_project_code_consent", [](AppState& s, std::string project_id) {
    return project_code_consent(s, project_id, std::nullopt);
  }, arg<std::string>("project_id")));
  // `allowed` is required here, so a false is stored as a decision and is not mistaken for a read.
  t.add(command("set_project_code_consent", [](AppState& s, std::string project_id, bool allowed,
                                                std::optional<std::string> session_id,
                                                std::optional<std::string> shown_hash) {
    return project_code_consent(s, project_id, allowed, session_id, shown_hash);
  }, arg<std::string>("project_id"), arg<bool>("allowed"), commands::optional_arg<std::string>("session_id"),
     commands::optional_arg<std::string>("shown_hash")));
}

}  // namespace quaverlin::session_commands
