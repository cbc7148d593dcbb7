/*
 * Merges a session's database record, its optional substrate metadata and the live facts the
 * caller passes in into one flat SessionResponse. The agent type is settled first, because the
 * choice of CLI session id depends on it. The disk is looked at only when the caller gives neither
 * folder.
 */
#include "session_registry/session_response.hpp"

#include <system_error>

#include "db/cli_session_ids.hpp"
#include "domains/session_address.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::session_registry {

namespace {

// The field is passed as a pointer to member, so one rule serves every optional text field. An
// empty string in the metadata counts as absent: a title of "" there and "Fix login" in the record
// gives "Fix login". Metadata therefore cannot blank out a value the record holds.
std::optional<std::string> meta_first(const substrate::SessionMeta* meta,
                                      std::optional<std::string> substrate::SessionMeta::* field,
                                      const std::optional<std::string>& record_value) {
  if (meta != nullptr && (meta->*field).has_value() && !(meta->*field)->empty()) return meta->*field;
  return record_value;
}

// The result is a view into the caller's text and must not outlive it; text of nothing but white
// space gives an empty view.
std::string_view trim_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// For "claude-code" the id is derived from the short id, and one stored in the metadata is not
// consulted. For "codex" a stored id wins if it parses as a UUID, with derivation as the next
// choice. Other agents keep the record's id even when metadata is present.
std::string cli_session_id_of(const db::SessionRecord& record, const substrate::SessionMeta* meta,
                              const std::string& agent_type) {
  if (meta == nullptr) return record.cli_session_id;
  if (agent_type == "claude-code") {
    return db::agent_cli_session_uuid("claude-code", meta->short_sid).value_or(record.cli_session_id);
  }
  if (agent_type == "codex") {
    if (meta->cli_session_id) {
      std::string_view trimmed = trim_space(*meta->cli_session_id);
      if (!trimmed.empty() && db::parses_as_uuid(trimmed)) return std::string(trimmed);
    }
    return db::agent_cli_session_uuid("codex", meta->short_sid).value_or(record.cli_session_id);
  }
  return record.cli_session_id;
}

// There is no default label, so compilers can warn about a new enumerator; a value outside the
// enum reads "pending".
std::string status_text(db::SessionStatus status) {
  switch (status) {
    case db::SessionStatus::ready: return "ready";
    case db::SessionStatus::closed: return "closed";
    case db::SessionStatus::error: return "error";
    case db::SessionStatus::pending: break;
  }
  return "pending";
}

}  // namespace

std::string agent_status_name(AgentState state) {
  switch (state) {
    case AgentState::working: return "working";
    case AgentState::permission: return "permission";
    case AgentState::error: return "error";
    case AgentState::idle: break;
  }
  return "idle";
}

SessionResponse build_session_response(const db::SessionRecord& record, const substrate::SessionMeta* meta,
                                       SessionResponseInputs inputs, const std::filesystem::path& home) {
  using M = substrate::SessionMeta;
  SessionResponse r;
  r.id = record.id;
  // Must stay ahead of the CLI session id, which branches on this merged type rather than on the
  // record's.
  r.agent_type = meta_first(meta, &M::agent_type, record.agent_type).value_or(record.agent_type);
  r.cli_session_id = cli_session_id_of(record, meta, r.agent_type);
  r.agent_config_id = record.agent_config_id;
  r.environment_id = record.environment_id;
  r.project_id = record.project_id;
  r.status = status_text(record.status);
  r.model = record.model;
  r.title = meta_first(meta, &M::title, record.title);
  r.branch_strategy_name = record.branch_strategy_name;
  r.branch_name = meta_first(meta, &M::branch_name, record.branch_name);
  r.pr_url = meta_first(meta, &M::pr_url, record.pr_url);
  // A number has no empty form, so presence alone decides here.
  r.pr_number = meta != nullptr && meta->pr_number ? meta->pr_number : record.pr_number;
  r.pr_state = record.pr_state;
  r.base_branch = meta_first(meta, &M::base_branch, record.base_branch);
  r.issue_id = meta_first(meta, &M::issue_id, record.issue_id);
  r.issue_url = meta_first(meta, &M::issue_url, record.issue_url);
  r.issue_title = record.issue_title;
  r.issue_tracker_type = record.issue_tracker_type;
  r.agent_available = inputs.agent_available;
  r.worktree_status = std::move(inputs.worktree_status);
  r.subdomain = record.subdomain;
  r.assigned_port = record.assigned_port;
  r.domain_active = record.domain_active;
  // Depends on the subdomain alone, so the address is filled in even while domain_active is false.
  if (record.subdomain) r.domain_url = domains::served_session_url(*record.subdomain);
  r.pty_state = std::move(inputs.pty_state);
  r.pty_exit = inputs.pty_exit;
  r.sandboxed = record.sandboxed;
  r.created_at = meta_first(meta, &M::created_at, record.created_at).value_or(record.created_at);
  r.quarantined = inputs.quarantined;
  r.closed = inputs.closed;
  // One given folder is enough to skip the lookup: the other then stays unset, and the caller's
  // worktree_status stands.
  if (inputs.working_directory || inputs.worktree_path) {
    r.working_directory = std::move(inputs.working_directory);
    r.worktree_path = std::move(inputs.worktree_path);
  } else if (!home.empty()) {
    const std::string sid =
        meta != nullptr && !meta->short_sid.empty() ? meta->short_sid : substrate::short_sid_for(record.id);
    const auto folder = home / "w" / sid;
    // With an error code the check does not throw; a folder that cannot be examined is treated as
    // absent.
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
      r.worktree_path = folder.string();
      r.working_directory = folder.string();
      r.worktree_status = "isolated";
    }
  }
  return r;
}

}  // namespace quaverlin::session_registry
