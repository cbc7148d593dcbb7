/*
 * Opens the app's pull request or merge dialog for an agent, and tells the agent where its
 * session's web app can be reached. The two dialog tools change nothing in git: they check the
 * session and the project's integration mode, emit an event, and leave the decision to the user.
 * Each project passes the mode check of just one of them, and the other's refusal names the right
 * tool. The address depends on the caller, as a sandboxed terminal gets a loopback one.
 */
#include "mcp/git_workflow_tools.hpp"

#include <fmt/format.h>

#include "domains/session_address.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/mcp.hpp"
#include "logging/logger.hpp"
#include "mcp/tool_params.hpp"
#include "project_config/project_config.hpp"
#include "projects/kept_project_config.hpp"
#include "terminal_commands/agent_sandbox.hpp"

namespace quaverlin::mcp {

namespace {

// The session's row still exists (it stands in for the in-memory registry).
bool session_known(app::AppState& state, const std::string& session_id) {
  // A closed database, a failed query and a missing or deleted row all give false. Callers that
  // want to tell the first apart must check the database before.
  auto db = state.db().try_get();
  if (!db) return false;
  auto row = db->pool->fetch_optional("SELECT id FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL", {session_id},
                                      [](db::Row& r) { return r.text("id"); });
  // Two layers: `row` says the query ran, `*row` that it found a session.
  return row && *row;
}

}  // namespace

bool is_direct_merge_project(app::AppState& state, std::string_view project_id) {
  auto folder = project_path(state, project_id);
  if (!folder) return false;
  // The document every other reader takes: the working folder's, else the
  // configuration branch's; none has no git section.
  auto config = projects::read_kept_project_config(*folder);
  // Merging directly must be set explicitly. An unreadable configuration, none at all, or one
  // without a git section counts as a pull request project.
  return config && *config && (*config)->git &&
         (*config)->git->integration_mode == project_config::IntegrationMode::merge;
}

JsonRpcResponse prepare_pull_request(const ToolCall& call) {
  auto params = read_tool_params<PreparePullRequestParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  // Must come before `session_known`, which would turn a closed database into a misleading
  // "Session not found".
  if (!call.state.db().try_get()) return call.error(kInternalError, "Session manager not initialized");
  if (!session_known(call.state, session->session_id)) return call.failure("Session not found: " + session->session_id);
  // Checked before the event, so that no pull request dialog opens for a project that merges
  // directly.
  if (is_direct_merge_project(call.state, session->project_id)) {
    return call.failure(
        "This project is configured to merge and push directly instead of creating pull requests. Use the "
        "prepare_merge tool instead.");
  }
  // Only the agent's proposal is sent. Success below means the event was emitted, not that a pull
  // request exists.
  events::emit_event(call.state.events(), events::names::mcp_prepare_pr,
                     events::payloads::PreparePrPayload{session->session_id, params->title, params->description,
                                                        params->draft});
  logging::logger("quaverlin_lib::mcp::git_workflow_tools")
      ->info("MCP: prepare_pull_request emitted for session {}", session->session_id);
  return call.text(
      "Pull request dialog opened in Quaverlin with your title and description pre-filled. The user can review and "
      "submit it.");
}

JsonRpcResponse prepare_merge(const ToolCall& call) {
  auto params = read_tool_params<DirectoryParams>(call, "Missing directory parameter");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  if (!call.state.db().try_get()) return call.error(kInternalError, "Session manager not initialized");
  if (!session_known(call.state, session->session_id)) return call.failure("Session not found: " + session->session_id);
  // The reverse of the check in `prepare_pull_request`. A project whose configuration cannot be
  // read is refused here and sent to that tool.
  if (!is_direct_merge_project(call.state, session->project_id)) {
    return call.failure(
        "This project is configured to create pull requests instead of merging directly. Use the "
        "prepare_pull_request tool instead.");
  }
  // The payload names only the session; unlike a pull request, a merge takes no title or
  // description from the agent.
  events::emit_event(call.state.events(), events::names::mcp_prepare_merge,
                     events::payloads::PrepareMergePayload{session->session_id});
  logging::logger("quaverlin_lib::mcp::git_workflow_tools")
      ->info("MCP: prepare_merge emitted for session {}", session->session_id);
  return call.text("Merge dialog opened in Quaverlin. The user can review and confirm the merge.");
}

JsonRpcResponse get_app_url(const ToolCall& call) {
  auto params = read_tool_params<DirectoryParams>(call, "Missing directory parameter");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  struct WebApp {
    std::optional<std::string> subdomain;
    std::optional<std::int32_t> port;
  };
  // Starts empty, so a closed database, a failed query or a missing row ends in the "No web app"
  // answer below instead of an error.
  WebApp app;
  if (auto db = call.state.db().try_get()) {
    auto row = db->pool->fetch_optional(
        "SELECT subdomain, assigned_port FROM sessions_v2 WHERE id = ?", {session->session_id},
        [](db::Row& r) { return WebApp{r.optional_text("subdomain"), r.optional_int32("assigned_port")}; });
    if (row && *row) app = std::move(**row);
  }
  if (!app.subdomain) return call.text("No web app configured for this session.");
  const std::string url = domains::served_session_url(*app.subdomain);
  // A sandboxed agent reaches its session's app only on loopback, at the
  // session's port, which its filter opens to it; never through the local
  // HTTPS proxy, which serves every session's app.
  if (call.caller_terminal && terminal_commands::is_sandboxed_terminal(*call.caller_terminal)) {
    // The port is stored as a signed 32-bit number, so its range is checked before it goes into an
    // address: 0, -1 and 70000 are all answered as no port yet. The test for a missing port comes
    // first because the others read its value.
    if (!app.port || *app.port <= 0 || *app.port > 65535) {
      return call.text("Your web application has no port yet, so it cannot be reached from inside your sandbox. The "
                       "user's browser opens it at " + url + ".");
    }
    return call.text(fmt::format("Your web application is available at http://localhost:{} inside your sandbox, the "
                                 "only address the sandbox reaches it at (use the URL exactly as given, port "
                                 "included). The user's browser opens it at {}.",
                                 *app.port, url));
  }
  // Callers not known to be sandboxed get the proxy address. The port plays no part here, so a
  // session without one still gets this answer.
  return call.text("Your web application is available at " + url +
                   " (through the local HTTPS proxy; use the URL exactly as given, port included). Use this URL "
                   "instead of localhost or 127.0.0.1.");
}

}  // namespace quaverlin::mcp
