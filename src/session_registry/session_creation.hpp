#pragma once
// Creating a session: its record in the registry and its `sessions_v2` row,
// and, for a substrate session, its refs in the project's bare repository
// and its worktree in `<home>/w/<short id>`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::session_registry {

struct CreateSessionRecordRequest {
  std::string session_id;
  std::string agent_config_id;
  std::string environment_id;  // empty for none
  std::string project_id;
  std::string project_name;
  std::optional<std::string> model;
  std::optional<std::string> branch_name;
  // The session's name; none names it after its branch's last part.
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> base_branch;
  bool web_app = false;
  bool sandboxed = false;
  // The agent CLI's id when the caller already chose one (else derived).
  std::optional<std::string> cli_session_id;
  // The issue a session was launched for.
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
};

// The part of a branch name after its last slash (all of it without one).
std::string session_title_from_branch(std::string_view branch_name);
// "<label>.<slugified project name>" in lower case; the label is the branch
// title, else the first 8 characters of the session id.
std::string session_subdomain(const std::optional<std::string>& branch_name, std::string_view session_id,
                              std::string_view project_name);
// The agent CLI's own id of a new session: derived for "claude-code" and
// "codex", fresh for "opencode", the session id itself otherwise.
std::string new_cli_session_id(std::string_view agent_type, std::string_view session_id);

// Registers a ready session and stores its row. A web-application session
// gets the lowest free port of 20000-29999, chosen and stored under one hold
// of the database write lock so two sessions never share one. While the
// database is not open the session exists in memory only. When the row
// cannot be stored the record is taken out of the registry again.
Result<SessionRecord> create_session_record(SessionManager& manager, const CreateSessionRecordRequest& request);
// Takes back a record `create_session_record` made for a launch that then
// failed: its row and its registry entry go, so that nothing of the launch
// is listed. Best effort: a row that stays is logged.
void discard_session_record(SessionManager& manager, std::string_view session_id);

// Stores the new session's row. A web app's session gets the lowest free
// port and a subdomain from its branch, unique among the other sessions,
// both written to `record` as well.
Result<void> insert_new_session_row(const db::DbHandle& db, SessionRecord& record, bool web_app,
                                    std::string_view project_name);

struct CreateSubstrateSessionRequest {
  CreateSessionRecordRequest record;
  std::filesystem::path bare;  // the project's bare repository
  std::filesystem::path home;  // worktrees go to <home>/w/<short id>
  std::optional<std::string> title;
  std::optional<std::string> signature_name;
  // The session starts on a branch origin has: its published ref is seeded
  // at the start commit, so that its first publish goes on from there.
  bool seed_published = false;
};

struct CreatedSubstrateSession {
  SessionRecord record;
  SessionResponse response;
  std::string short_sid;
  std::string line_id;
  std::filesystem::path worktree;
};

// The whole creation of a substrate session, one at a time per project: the
// session's refs and meta.json, its worktree on the first line, its record
// and row, its first transactional state, then one "sessions:created". A
// failure after the refs were written removes the worktree and the record
// again; the refs stay (they are the session's history and harm nothing).
Result<CreatedSubstrateSession> create_substrate_backed_session(SessionManager& manager,
                                                                const CreateSubstrateSessionRequest& request);
// The same, for a caller that already holds the project's creation lock
// (`get_keyed_creation_lock(project id)`).
Result<CreatedSubstrateSession> create_substrate_backed_session_locked(SessionManager& manager,
                                                                       const CreateSubstrateSessionRequest& request);

}  // namespace quaverlin::session_registry
