#pragma once
// The shape in which one session is returned to the front end and the web
// remote, and which "sessions:created" and "sessions:restored" carry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/sessions.hpp"
#include "records/record.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_registry {

// How the session's agent process ended, once its terminal announced the
// end: its exit code, or the signal that ended it.
struct PtyExit {
  std::optional<int> exit_code;
  std::optional<int> signal;
  friend bool operator==(const PtyExit&, const PtyExit&) = default;
};
constexpr auto describe(records::tag<PtyExit>) {
  using R = PtyExit;
  return records::record<R>("PtyExit", records::field("exit_code", &R::exit_code), records::field("signal", &R::signal));
}

struct SessionResponse {
  std::string id;
  std::string cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::string environment_id;
  std::string project_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> working_directory;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> branch_name;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> base_branch;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool agent_available = false;
  std::string worktree_status;
  std::optional<std::string> subdomain;
  std::optional<std::int32_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> domain_url;
  std::optional<std::string> pty_state;
  std::optional<PtyExit> pty_exit;
  bool sandboxed = false;
  std::string created_at;
  bool quarantined = false;
  bool closed = false;
  bool is_pr_only = false;
  friend bool operator==(const SessionResponse&, const SessionResponse&) = default;
};

constexpr auto describe(records::tag<SessionResponse>) {
  using R = SessionResponse;
  using records::field;
  return records::record<R>(
      "SessionResponse", field("id", &R::id), field("cli_session_id", &R::cli_session_id),
      field("agent_config_id", &R::agent_config_id), field("agent_type", &R::agent_type),
      field("environment_id", &R::environment_id), field("project_id", &R::project_id),
      field("worktree_path", &R::worktree_path), field("working_directory", &R::working_directory),
      field("status", &R::status), field("model", &R::model), field("title", &R::title),
      field("branch_strategy_name", &R::branch_strategy_name), field("branch_name", &R::branch_name),
      field("pr_url", &R::pr_url), field("pr_number", &R::pr_number), field("pr_state", &R::pr_state),
      field("base_branch", &R::base_branch), field("issue_id", &R::issue_id), field("issue_url", &R::issue_url),
      field("issue_title", &R::issue_title), field("issue_tracker_type", &R::issue_tracker_type),
      field("agent_available", &R::agent_available), field("worktree_status", &R::worktree_status),
      field("subdomain", &R::subdomain), field("assigned_port", &R::assigned_port),
      field("domain_active", &R::domain_active), field("domain_url", &R::domain_url),
      field("pty_state", &R::pty_state), field("pty_exit", &R::pty_exit), field("sandboxed", &R::sandboxed),
      field("created_at", &R::created_at),
      field("quarantined", &R::quarantined), field("closed", &R::closed), field("is_pr_only", &R::is_pr_only));
}

enum class AgentState { idle, working, permission, error };
// "idle", "working", "permission" or "error"; an unknown code reads "idle".
std::string agent_status_name(AgentState state);

struct SessionResponseInputs {
  bool agent_available = false;
  std::optional<std::string> working_directory;
  std::optional<std::string> worktree_path;
  std::string worktree_status;
  std::optional<std::string> pty_state;
  std::optional<PtyExit> pty_exit;
  bool quarantined = false;
  bool closed = false;
};

// The metadata's values win over the record's where the metadata holds a
// non-empty one. When neither folder is given, the session's worktree under
// `<home>/w/<short id>` is looked up and, when present, reported as
// "isolated". Never fails.
SessionResponse build_session_response(const db::SessionRecord& record, const substrate::SessionMeta* meta,
                                       SessionResponseInputs inputs, const std::filesystem::path& home);

}  // namespace quaverlin::session_registry
