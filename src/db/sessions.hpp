#pragma once
// The table `sessions_v2`: the session record in its stored form, the row
// records read back from the table and the session queries of this layer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

enum class SessionStatus { pending, ready, closed, error };

constexpr auto describe(records::tag<SessionStatus>) {
  return records::enumeration<SessionStatus>("SessionStatus", {{SessionStatus::pending, "pending"},
                                                               {SessionStatus::ready, "ready"},
                                                               {SessionStatus::closed, "closed"},
                                                               {SessionStatus::error, "error"}});
}

// The stored text of a status.
std::string_view session_status_text(SessionStatus status);
// A stored status read back: "pending" and "error" as themselves, any other
// text as ready.
SessionStatus session_status_from_stored(std::string_view text);

// The session as the session code builds, copies and stores it.
struct SessionRecord {
  std::string id;
  std::string cli_session_id;  // empty when there is none
  std::string agent_config_id;
  std::string agent_type;
  std::string environment_id;  // empty when there is none
  std::string project_id;
  SessionStatus status = SessionStatus::ready;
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
  std::optional<std::string> subdomain;
  std::optional<std::int32_t> assigned_port;
  bool domain_active = false;
  bool sandboxed = false;
  std::string created_at;
};

// One open session as start-up loads it.
struct OpenSessionRow {
  std::string id;
  std::optional<std::string> cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::optional<std::string> environment_id;
  std::string project_id;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> subdomain;
  std::optional<std::int32_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool sandboxed = false;
  std::string created_at;
};

// One soft-deleted session as its restore reads it: OpenSessionRow without `status`.
struct DeletedSessionRow {
  std::string id;
  std::optional<std::string> cli_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::optional<std::string> environment_id;
  std::string project_id;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::string> subdomain;
  std::optional<std::int32_t> assigned_port;
  bool domain_active = false;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> issue_title;
  std::optional<std::string> issue_tracker_type;
  bool sandboxed = false;
  std::string created_at;
};

// One entry of a project's deleted sessions.
struct DeletedSessionListRow {
  std::string id;
  std::string agent_config_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> environment_id;
  std::string project_id;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::optional<std::string> deleted_at;
  std::string created_at;
};

OpenSessionRow open_session_from_row(Row& row);
DeletedSessionRow deleted_session_from_row(Row& row);
DeletedSessionListRow deleted_session_list_entry_from_row(Row& row);

// The sessions neither closed nor deleted, oldest first.
Result<std::vector<OpenSessionRow>> fetch_open_session_rows(const Pool& pool);
// The same, leaving out each row that does not read (a value of another
// type, out of range) after handing its id and the reason to `on_unreadable`.
Result<std::vector<OpenSessionRow>> fetch_open_session_rows(
    const Pool& pool, const std::function<void(const std::string& id, const std::string& failure)>& on_unreadable);
// The session with this id when it is soft-deleted.
Result<std::optional<DeletedSessionRow>> fetch_deleted_session_row(const Pool& pool, std::string_view id);
// The session with this id unless it is soft-deleted: open or closed.
Result<std::optional<OpenSessionRow>> fetch_kept_session_row(const Pool& pool, std::string_view id);
// A project's deleted sessions, most recently deleted first.
Result<std::vector<DeletedSessionListRow>> fetch_deleted_session_list(const Pool& pool, std::string_view project_id);

// Stores a new session row; both time columns get the current time. An empty
// CLI session id, or one equal to the session id, is stored as NULL, and so
// is an empty environment id.
Result<void> insert_session_row(const DbHandle& db, const SessionRecord& session);
// As insert_session_row, with the lowest free session port chosen and stored
// under the same hold of the write lock; returns the port.
// A session's local name and port, as stored.
struct SessionDomain {
  std::string subdomain;
  std::int32_t port = 0;
};

// The names that lead to a session on this machine though its row holds
// another: a session renamed while its environment runs keeps its former
// names routed to its port. `session_id`'s own are not among them. Set by the
// layer that keeps those routes; until it is, no name is.
using RoutedFormerNames = std::vector<std::string> (*)(std::string_view session_id);
void set_routed_former_names(RoutedFormerNames names);

// Inserts the row with the lowest free session port and `session.subdomain`
// made unique among the other sessions (a "-2", "-3", ... after its first
// label; the names they are still routed under count as theirs), both chosen
// under the write lock.
Result<SessionDomain> insert_session_row_with_domain(const DbHandle& db, const SessionRecord& session);
Result<std::int32_t> insert_session_row_with_free_port(const DbHandle& db, const SessionRecord& session);

Result<void> set_session_issue_link(const DbHandle& db, std::string_view session_id,
                                    const std::optional<std::string>& issue_id,
                                    const std::optional<std::string>& issue_url,
                                    const std::optional<std::string>& issue_title,
                                    const std::optional<std::string>& issue_tracker_type);
// The session's agent made another kind, in one transaction: the kind, the
// configuration of that kind (the one the row names where there is none) and
// the conversation id, stored as insert_session_row stores it.
// Answers the configuration the row names now; not found without the row.
Result<std::string> set_session_agent_kind(const DbHandle& db, std::string_view session_id,
                                           std::string_view agent_type, std::string_view cli_session_id);
Result<void> save_session_scrollback(const DbHandle& db, std::string_view session_id,
                                     const std::optional<Bytes>& scrollback);
Result<std::optional<Bytes>> fetch_session_scrollback(const Pool& pool, std::string_view session_id);
Result<void> set_session_domain(const DbHandle& db, std::string_view session_id, std::string_view subdomain,
                                std::int32_t port);
// Chooses the lowest free session port and stores it with the subdomain under
// one hold of the write lock; returns the port.
Result<SessionDomain> assign_unique_session_domain(const DbHandle& db, std::string_view session_id,
                                                   std::string_view subdomain);
Result<std::int32_t> assign_session_domain(const DbHandle& db, std::string_view session_id,
                                           std::string_view subdomain);
// Stores `subdomain`, made unique as above, as the session's name; answers
// the stored name.
Result<std::string> rename_session_subdomain(const DbHandle& db, std::string_view session_id,
                                             std::string_view subdomain);
Result<void> set_session_domain_active(const DbHandle& db, std::string_view session_id, bool active);
// Start-up: no session's local domain is routed before the servers run.
Result<void> clear_active_session_domains(const DbHandle& db);
Result<void> set_session_branch_name_row(const DbHandle& db, std::string_view session_id,
                                         std::string_view branch_name);

// A project's sessions neither closed nor deleted, oldest first.
Result<std::vector<std::string>> list_open_project_session_ids(const Pool& pool, std::string_view project_id);
Result<std::int64_t> count_open_project_sessions(const Pool& pool, std::string_view project_id);

inline constexpr std::int32_t kFirstSessionPort = 20000;
inline constexpr std::int32_t kLastSessionPort = 29999;

// The lowest port of 20000 to 29999 that no session row holds (deleted and
// closed sessions included), or internal "No available session ports in
// range". It stores nothing: a caller that stores the port holds the write
// lock across both (see assign_session_domain).
Result<std::int32_t> allocate_session_port(const Pool& pool);
Result<std::int32_t> allocate_session_port(Connection& conn);

}  // namespace quaverlin::db
