/*
 * Gathers what a base update needs to know about a session from the session manager and the
 * project's row, and turns base-update errors into application errors. resolve_base_update_context
 * stops with an error at the first missing piece, while origin_access and session_deleted answer
 * with empty fields or false instead. The session is looked up before the project, because the
 * project is found through the session's project id.
 */
#include "base_update/context.hpp"

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "paths/paths.hpp"
#include "session_registry/known_session.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::base_update {

namespace {

// Absent, empty and whitespace-only text all count as blank, so a stored " \n" is treated like no
// value.
bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

Result<BaseUpdateContext> resolve_base_update_context(app::AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found(fmt::format("Session {} not found", session_id)));
  auto db = state.db().get();
  if (!db) return fail(AppError::internal("Database not initialized"));
  auto project = db::fetch_project(*db->pool, session->project_id);
  if (!project) return fail(AppError::not_found(fmt::format("Project {} not found", session->project_id)));
  // Has to come before clone_url is copied below, where the optional is dereferenced without
  // another test.
  if (blank(project->clone_url)) {
    return fail(AppError::invalid_operation(
        "This session's project has no remote clone URL, so the substrate base update can't run against it."));
  }
  BaseUpdateContext context;
  context.short_sid = substrate::short_sid_for(session->id);
  // The project's folder is its bare repository: the substrate lives there.
  context.repo_path = project->path;
  context.worktree_path = substrate::worktree::session_worktree_dir(paths::quaverlin_home_dir(), context.short_sid);
  // A blank branch falls back to main; any other value is copied untrimmed, surrounding spaces
  // included.
  context.base_branch = blank(session->base_branch) ? "main" : *session->base_branch;
  context.project_id = project->id;
  context.clone_url = *project->clone_url;
  return context;
}

AppError base_update_error_to_app_error(const substrate::base_update::BaseUpdateError& error) {
  using K = substrate::base_update::BaseUpdateError::Kind;
  if (error.kind == K::repo_open_failed || error.kind == K::git_step) return AppError::internal(error.message);
  return AppError::invalid_operation(error.message);
}

// Fills the fields as far as the lookups get: a project with a blank clone URL leaves only
// project_id set. account_connected comes from the project's row and not from the token lookup, so
// it can be true together with account_error.
OriginAccess origin_access(app::AppState& state, std::string_view session_id) {
  OriginAccess access;
  auto sessions = state.sessions();
  if (!sessions) return access;
  auto session = sessions->get_session_state(session_id);
  if (!session) return access;
  access.project_id = session->project_id;
  if (auto db = state.db().try_get()) {
    if (auto project = db::fetch_project(*db->pool, session->project_id); project && !blank(project->clone_url)) {
      access.clone_url = *project->clone_url;
      access.account_connected = project->forge_token_id.has_value();
      if (auto tokens = commands::project_account(state, session->project_id)) {
        access.tokens = std::move(*tokens);
      } else {
        access.account_error = tokens.error().display();
      }
    }
  }
  return access;
}

bool session_deleted(app::AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions) return false;
  auto known = session_registry::is_known_session(*sessions, session_id);
  // Only a successful read that answers "not known" counts as deleted; a failed read leaves
  // `known` empty and gives false.
  return known && !*known;
}

}  // namespace quaverlin::base_update
