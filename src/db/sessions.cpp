/*
 * Stores and reads the rows of `sessions_v2` and chooses the subdomain and port that a session is
 * served under. Full rows are read through one shared column list and one shared column reader. A
 * free subdomain or port depends on what other rows hold, so the paths that choose and store one
 * take the write lock first, then open a transaction, choose, store and commit. Plain updates are
 * single statements whose row count is dropped, so an unknown session id changes nothing and is
 * not reported. One process-wide hook adds subdomains that count as taken although no row holds
 * them.
 */
#include "db/sessions.hpp"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "platform/port_claims.hpp"
#include "time/clock.hpp"

namespace quaverlin::db {
namespace {

// Values are bound by position: a column added here needs its placeholder, and its value at the
// same place in insert_session. `deleted_at` and `terminal_scrollback` are not listed and take the
// table's defaults.
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions_v2 (id, cli_session_id, agent_config_id, agent_type, environment_id, project_id, status, "
    "model, title, branch_strategy_name, subdomain, assigned_port, domain_active, branch_name, base_branch, pr_url, "
    "pr_number, pr_state, issue_id, issue_url, issue_title, issue_tracker_type, sandboxed, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The columns of an open or a deleted session row but `status`, which only
// an open one has.
constexpr std::string_view kSessionRowColumns =
    "id, cli_session_id, agent_config_id, agent_type, environment_id, project_id, model, title, "
    "branch_strategy_name, subdomain, assigned_port, domain_active, branch_name, base_branch, pr_url, pr_number, "
    "pr_state, issue_id, issue_url, issue_title, issue_tracker_type, sandboxed, created_at";

// The CLI's own id is stored only when it says something new. For session "a1", the ids "" and
// "a1" both become NULL, while "b2" is stored as "b2".
std::optional<std::string> stored_cli_session_id(std::string_view session_id, std::string_view cli_session_id) {
  if (cli_session_id.empty() || cli_session_id == session_id) return std::nullopt;
  return std::string(cli_session_id);
}

std::optional<std::string> stored_cli_session_id(const SessionRecord& s) {
  return stored_cli_session_id(s.id, s.cli_session_id);
}

// Turns an empty text into NULL, so that the column tells "none" in one way only.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The caller holds the write lock. The port comes from `port` alone and `s.assigned_port` is not
// read here, because the port may have been chosen only after the record was built. `now` fills
// both `created_at` and `updated_at`.
Result<void> insert_session(Connection& conn, const SessionRecord& s, std::optional<std::int32_t> port,
                            const std::string& now) {
  return ignore_count(conn.execute(
      kInsertSession,
      {s.id, stored_cli_session_id(s), s.agent_config_id, s.agent_type, non_empty(s.environment_id), s.project_id,
       session_status_text(s.status), s.model, s.title, s.branch_strategy_name, s.subdomain, port, s.domain_active,
       s.branch_name, s.base_branch, s.pr_url, s.pr_number, s.pr_state, s.issue_id, s.issue_url, s.issue_title,
       s.issue_tracker_type, s.sandboxed, now, now}));
}

// The session ports the table holds (deleted and closed sessions included).
Result<std::set<std::int64_t>> table_session_ports(Connection& conn) {
  auto used = fetch_all(conn, "SELECT assigned_port FROM sessions_v2 WHERE assigned_port IS NOT NULL", {},
                        [](Row& r) { return r.int64("assigned_port"); });
  if (!used) return fail(used.error());
  // The values stay 64 bits wide, so a stored number outside the port range is not narrowed into
  // some other, valid port. The set also merges duplicates.
  return std::set<std::int64_t>(used->begin(), used->end());
}

// The lowest port free in the table and, with machine checks, neither
// listened on nor claimed by another instance. This instance claims the
// ports its table holds, so that another instance passes over them even
// before their servers run, and gives up the claims of ports it no longer
// holds.
Result<std::int32_t> allocate_machine_session_port(const DbHandle& db, Connection& conn) {
  // Without machine checks the table alone decides, and no claim is made.
  if (!db.machine_ports) return allocate_session_port(conn);
  auto taken = table_session_ports(conn);
  if (!taken) return fail(taken.error());
  std::set<std::uint16_t> held;
  for (const auto port : *taken) {
    // This test must come before the narrowing: 68536 cast to 16 bits would become 3000, and a
    // port that no session holds would be claimed.
    if (port < 1 || port > 65535) continue;
    held.insert(static_cast<std::uint16_t>(port));
    db.machine_ports->claim(static_cast<std::uint16_t>(port));
  }
  // Runs after the loop, when `held` is complete; a port still absent from it would lose its
  // claim. A claim left by an earlier call whose row was never committed goes here too, since the
  // table does not hold that port.
  db.machine_ports->keep_only(held);
  for (std::int32_t candidate = kFirstSessionPort; candidate <= kLastSessionPort; ++candidate) {
    // Ports in the table are passed over first, this session's own included. They were claimed
    // above, so the claim below could not tell them from free ones.
    if (taken->contains(candidate)) continue;
    const auto port = static_cast<std::uint16_t>(candidate);
    // The claim stands last because it takes the port: a port that something listens on is skipped
    // without being claimed. When the claim succeeds it is kept, and the caller stores the port in
    // the same transaction.
    if (platform::is_tcp_port_listened(port) || !db.machine_ports->claim(port)) continue;
    return candidate;
  }
  return fail(AppError::internal("No available session ports in range"));
}

// Null until set_routed_former_names is called, and then only table rows count as taken.
// `constinit` makes it ready before any dynamic initialization, so other static objects may
// already use it.
constinit std::atomic<RoutedFormerNames> routed_former_names{nullptr};

// `wanted` when no other session row (deleted ones aside) holds it and no
// other session is still routed under it, else its first label with the
// lowest suffix "-2", "-3", ... that makes it unique.
Result<std::string> unique_session_subdomain(Connection& conn, std::string_view session_id, std::string_view wanted) {
  // The session's own row is left out, so asking for the name it already has returns that name
  // without a suffix.
  auto rows = fetch_all(conn,
                        "SELECT subdomain FROM sessions_v2 WHERE id != ? AND subdomain IS NOT NULL "
                        "AND deleted_at IS NULL",
                        {session_id}, [](Row& r) { return r.text("subdomain"); });
  if (!rows) return fail(rows.error());
  // The transparent `std::less<>` lets `contains` look up a string_view without building a string.
  std::set<std::string, std::less<>> taken(rows->begin(), rows->end());
  // The hook is loaded once, so the pointer tested is the pointer called even if another thread
  // replaces it meanwhile. It gets the session id so that it can leave out this session's own
  // former names.
  if (const auto former = routed_former_names.load()) {
    for (auto& name : former(session_id)) taken.insert(std::move(name));
  }
  if (!taken.contains(wanted)) return std::string(wanted);
  // The suffix goes on the first label only: "fix.demo" splits into "fix" and ".demo" and gives
  // "fix-2.demo".
  const auto dot = wanted.find('.');
  const std::string_view label = wanted.substr(0, dot);
  // Without a dot the whole name is the label. The case needs its own branch, since `substr(npos)`
  // would throw.
  const std::string_view rest = dot == std::string_view::npos ? std::string_view{} : wanted.substr(dot);
  // The plain name counts as the first, so numbering starts at 2. With "fix.demo" and "fix-2.demo"
  // taken, the result is "fix-3.demo". The loop ends because `taken` is finite.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}{}", label, n, rest);
    if (!taken.contains(candidate)) return candidate;
  }
}

// Runs `store(conn, domain)` with the session's unique subdomain and the
// lowest free session port, in one transaction under the write lock, so that
// no other writer can take either in between.
template <class Store>
Result<SessionDomain> with_free_session_domain(const DbHandle& db, std::string_view session_id,
                                               std::string_view wanted, Store&& store) {
  // Declared before the transaction and so destroyed after it: on every return the transaction is
  // over before another writer in this process can get the lock.
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  auto subdomain = unique_session_subdomain(tx->connection(), session_id, wanted);
  if (!subdomain) return fail(subdomain.error());
  auto port = allocate_machine_session_port(db, tx->connection());
  if (!port) return fail(port.error());
  SessionDomain domain{*subdomain, *port};
  // `store` must write through the connection it is given; another one would stand outside this
  // transaction. Its failure returns before the commit.
  if (auto done = store(tx->connection(), domain); !done) return fail(done.error());
  if (auto done = tx->commit(); !done) return fail(done.error());
  // Returned only after the commit, so the caller never learns of a domain that was not stored.
  return domain;
}

// The columns an open and a deleted session row share, in the order of
// kSessionRowColumns.
template <class SessionRow>
void read_session_columns(Row& r, SessionRow& s) {
  // Columns are read by name, so each one read here must be in kSessionRowColumns. `status` is
  // left to open_session_from_row, because the query for a deleted row does not select it.
  s.id = r.text("id");
  s.cli_session_id = r.optional_text("cli_session_id", defaulted);
  s.agent_config_id = r.text("agent_config_id");
  s.agent_type = r.text("agent_type");
  s.environment_id = r.optional_text("environment_id", defaulted);
  s.project_id = r.text("project_id");
  s.model = r.optional_text("model");
  s.title = r.optional_text("title");
  s.branch_strategy_name = r.optional_text("branch_strategy_name", defaulted);
  s.subdomain = r.optional_text("subdomain");
  s.assigned_port = r.optional_int32("assigned_port");
  s.domain_active = r.flag("domain_active");
  s.branch_name = r.optional_text("branch_name");
  s.base_branch = r.optional_text("base_branch");
  s.pr_url = r.optional_text("pr_url");
  s.pr_number = r.optional_int64("pr_number");
  s.pr_state = r.optional_text("pr_state");
  s.issue_id = r.optional_text("issue_id", defaulted);
  s.issue_url = r.optional_text("issue_url", defaulted);
  s.issue_title = r.optional_text("issue_title", defaulted);
  s.issue_tracker_type = r.optional_text("issue_tracker_type", defaulted);
  s.sandboxed = r.flag("sandboxed", defaulted);
  s.created_at = r.text("created_at");
}

}  // namespace

std::string_view session_status_text(SessionStatus status) { return records::enum_name(status); }

// Only two texts are matched. Everything else reads as ready, "closed" and unknown texts included,
// so a new status needs its own line here.
SessionStatus session_status_from_stored(std::string_view text) {
  if (text == "pending") return SessionStatus::pending;
  if (text == "error") return SessionStatus::error;
  return SessionStatus::ready;
}

// Needs a query that selects `status` beside the shared columns. The status stays the stored text
// and is not mapped to SessionStatus.
OpenSessionRow open_session_from_row(Row& r) {
  OpenSessionRow s;
  read_session_columns(r, s);
  s.status = r.text("status");
  return s;
}

DeletedSessionRow deleted_session_from_row(Row& r) {
  DeletedSessionRow s;
  read_session_columns(r, s);
  return s;
}

// Has its own reader because the list query selects fewer columns than kSessionRowColumns, but
// adds `status` and `deleted_at`. A missing `agent_type` is accepted here, while
// read_session_columns reads it as required.
DeletedSessionListRow deleted_session_list_entry_from_row(Row& r) {
  DeletedSessionListRow s;
  s.id = r.text("id");
  s.agent_config_id = r.text("agent_config_id");
  s.agent_type = r.optional_text("agent_type");
  s.environment_id = r.optional_text("environment_id");
  s.project_id = r.text("project_id");
  s.status = r.text("status");
  s.model = r.optional_text("model");
  s.title = r.optional_text("title");
  s.branch_name = r.optional_text("branch_name");
  s.base_branch = r.optional_text("base_branch");
  s.pr_url = r.optional_text("pr_url");
  s.pr_number = r.optional_int64("pr_number");
  s.pr_state = r.optional_text("pr_state");
  s.deleted_at = r.optional_text("deleted_at");
  s.created_at = r.text("created_at");
  return s;
}

namespace {

// Built on the first call and kept until the program ends, so the reference stays valid. Both
// overloads of fetch_open_session_rows use it and thus agree on which sessions are open and on
// their order, oldest first.
const std::string& open_session_rows_sql() {
  static const std::string sql = std::string("SELECT ") + std::string(kSessionRowColumns) +
                                 ", status FROM sessions_v2 WHERE status != 'closed' AND deleted_at IS NULL "
                                 "ORDER BY created_at ASC";
  return sql;
}

}  // namespace

Result<std::vector<OpenSessionRow>> fetch_open_session_rows(const Pool& pool) {
  return pool.fetch_all(open_session_rows_sql(), {}, open_session_from_row);
}

// A row that open_session_from_row cannot convert is handed to `on_unreadable` with its id and the
// failure text, and the readable rows are still returned.
Result<std::vector<OpenSessionRow>> fetch_open_session_rows(
    const Pool& pool, const std::function<void(const std::string& id, const std::string& failure)>& on_unreadable) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return fetch_readable(**conn, open_session_rows_sql(), {}, open_session_from_row,
                        [&](Row& row, const std::string& failure) { on_unreadable(row.text("id"), failure); });
}

Result<std::optional<DeletedSessionRow>> fetch_deleted_session_row(const Pool& pool, std::string_view id) {
  static const std::string sql = std::string("SELECT ") + std::string(kSessionRowColumns) +
                                 " FROM sessions_v2 WHERE id = ? AND deleted_at IS NOT NULL";
  return pool.fetch_optional(sql, {id}, deleted_session_from_row);
}

// There is no test of `status`, unlike in the list of open rows: a closed session that was not
// deleted is found too, and its `status` then reads "closed".
Result<std::optional<OpenSessionRow>> fetch_kept_session_row(const Pool& pool, std::string_view id) {
  static const std::string sql = std::string("SELECT ") + std::string(kSessionRowColumns) +
                                 ", status FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL";
  return pool.fetch_optional(sql, {id}, open_session_from_row);
}

Result<std::vector<DeletedSessionListRow>> fetch_deleted_session_list(const Pool& pool, std::string_view project_id) {
  return pool.fetch_all(
      "SELECT id, agent_config_id, agent_type, environment_id, project_id, status, model, title, branch_name, "
      "base_branch, pr_url, pr_number, pr_state, deleted_at, created_at FROM sessions_v2 "
      "WHERE project_id = ? AND deleted_at IS NOT NULL ORDER BY deleted_at DESC",
      {project_id}, deleted_session_list_entry_from_row);
}

// Replaces the former hook; null switches it off. Names chosen before the call are not checked
// again.
void set_routed_former_names(RoutedFormerNames names) { routed_former_names.store(names); }

Result<void> insert_session_row(const DbHandle& db, const SessionRecord& session) {
  // Taken before the lock, so the stored time is that of the call and not of the end of a wait.
  const std::string now = time::now_rfc3339();
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  // Subdomain and port are stored as given, without a check that they are free. Callers that need
  // free ones use insert_session_row_with_domain.
  return insert_session(**conn, session, session.assigned_port, now);
}

Result<SessionDomain> insert_session_row_with_domain(const DbHandle& db, const SessionRecord& session) {
  const std::string now = time::now_rfc3339();
  // The record's subdomain is only a wish and its port is ignored. If "fix" is wanted but taken,
  // the row gets "fix-2", and the returned domain is how the caller learns of it.
  return with_free_session_domain(db, session.id, session.subdomain.value_or(""),
                                  [&](Connection& conn, const SessionDomain& domain) {
                                    // A copy, because the chosen subdomain replaces the wanted one
                                    // and the caller's record must stay unchanged.
                                    SessionRecord stored = session;
                                    stored.subdomain = domain.subdomain;
                                    return insert_session(conn, stored, domain.port, now);
                                  });
}

Result<std::int32_t> insert_session_row_with_free_port(const DbHandle& db, const SessionRecord& session) {
  // Drops the stored subdomain, which may carry a suffix; a caller that needs it must use
  // insert_session_row_with_domain.
  auto domain = insert_session_row_with_domain(db, session);
  if (!domain) return fail(domain.error());
  return domain->port;
}

Result<void> set_session_issue_link(const DbHandle& db, std::string_view session_id,
                                    const std::optional<std::string>& issue_id,
                                    const std::optional<std::string>& issue_url,
                                    const std::optional<std::string>& issue_title,
                                    const std::optional<std::string>& issue_tracker_type) {
  // All four columns are overwritten together, so an absent value clears its column and four
  // absent values remove the link.
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(db,
                                    "UPDATE sessions_v2 SET issue_id = ?, issue_url = ?, issue_title = ?, "
                                    "issue_tracker_type = ?, updated_at = ? WHERE id = ?",
                                    {issue_id, issue_url, issue_title, issue_tracker_type, now, session_id}));
}

Result<std::string> set_session_agent_kind(const DbHandle& db, std::string_view session_id,
                                           std::string_view agent_type, std::string_view cli_session_id) {
  // The lock and transaction span the lookup and the update, so the config found is still the
  // right one when it is stored.
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  // Takes the oldest config of the new agent type, else keeps the session's present one. With c1
  // and c2 of that type, c1 being older, a session on c9 moves to c1; with none it stays on c9. An
  // unknown session gives no row at all, which is how it is told apart.
  auto config = fetch_optional(tx->connection(),
                               "SELECT COALESCE((SELECT id FROM agent_configs WHERE agent_type = ? "
                               "ORDER BY created_at LIMIT 1), agent_config_id) AS config FROM sessions_v2 WHERE id = ?",
                               {agent_type, session_id}, [](Row& r) { return r.text("config"); });
  if (!config) return fail(config.error());
  if (!*config) return fail(AppError::not_found(fmt::format("Session {} not found", session_id)));
  if (auto done = ignore_count(tx->connection().execute(
          "UPDATE sessions_v2 SET agent_type = ?, agent_config_id = ?, cli_session_id = ?, updated_at = ? "
          "WHERE id = ?",
          {agent_type, **config, stored_cli_session_id(session_id, cli_session_id), time::now_rfc3339(),
           session_id}));
      !done) {
    return fail(done.error());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return std::move(**config);
}

Result<void> save_session_scrollback(const DbHandle& db, std::string_view session_id,
                                     const std::optional<Bytes>& scrollback) {
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(db, "UPDATE sessions_v2 SET terminal_scrollback = ?, updated_at = ? WHERE id = ?",
                                    {scrollback, now, session_id}));
}

Result<std::optional<Bytes>> fetch_session_scrollback(const Pool& pool, std::string_view session_id) {
  // Two optionals are nested here: the outer one is empty for an unknown session, the inner one
  // for a NULL column. The caller gets an empty value in both cases.
  auto row = pool.fetch_optional("SELECT terminal_scrollback FROM sessions_v2 WHERE id = ?", {session_id},
                                 [](Row& r) { return r.optional_bytes("terminal_scrollback"); });
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Bytes>();
  return std::move(**row);
}

Result<void> set_session_domain(const DbHandle& db, std::string_view session_id, std::string_view subdomain,
                                std::int32_t port) {
  // Both values are written as given. Neither is compared with other sessions, so the caller must
  // have settled that already.
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(
      db, "UPDATE sessions_v2 SET subdomain = ?, assigned_port = ?, updated_at = ? WHERE id = ?",
      {subdomain, port, now, session_id}));
}

Result<SessionDomain> assign_unique_session_domain(const DbHandle& db, std::string_view session_id,
                                                   std::string_view subdomain) {
  const std::string now = time::now_rfc3339();
  // A port the session already holds counts as taken too, so a call for a session with a port
  // moves it to another one. Its own subdomain does not count and can be kept.
  return with_free_session_domain(db, session_id, subdomain, [&](Connection& conn, const SessionDomain& domain) {
    return ignore_count(
        conn.execute("UPDATE sessions_v2 SET subdomain = ?, assigned_port = ?, updated_at = ? WHERE id = ?",
                     {domain.subdomain, domain.port, now, session_id}));
  });
}

Result<std::int32_t> assign_session_domain(const DbHandle& db, std::string_view session_id,
                                           std::string_view subdomain) {
  auto domain = assign_unique_session_domain(db, session_id, subdomain);
  if (!domain) return fail(domain.error());
  return domain->port;
}

Result<std::string> rename_session_subdomain(const DbHandle& db, std::string_view session_id,
                                             std::string_view subdomain) {
  // Does not go through with_free_session_domain, because that would also pick a new port. Here
  // `assigned_port` stays, and the returned name may carry a suffix.
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  auto unique = unique_session_subdomain(tx->connection(), session_id, subdomain);
  if (!unique) return fail(unique.error());
  if (auto done = ignore_count(tx->connection().execute(
          "UPDATE sessions_v2 SET subdomain = ?, updated_at = ? WHERE id = ?", {*unique, time::now_rfc3339(), session_id}));
      !done) {
    return fail(done.error());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return *unique;
}

Result<void> set_session_domain_active(const DbHandle& db, std::string_view session_id, bool active) {
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(db, "UPDATE sessions_v2 SET domain_active = ?, updated_at = ? WHERE id = ?",
                                    {active, now, session_id}));
}

Result<void> clear_active_session_domains(const DbHandle& db) {
  // Clears the flag for all sessions at once and leaves `updated_at` as it was, unlike
  // set_session_domain_active.
  return ignore_count(execute_write(db, "UPDATE sessions_v2 SET domain_active = 0 WHERE domain_active = 1", {}));
}

Result<void> set_session_branch_name_row(const DbHandle& db, std::string_view session_id,
                                         std::string_view branch_name) {
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(db, "UPDATE sessions_v2 SET branch_name = ?, updated_at = ? WHERE id = ?",
                                    {branch_name, now, session_id}));
}

Result<std::vector<std::string>> list_open_project_session_ids(const Pool& pool, std::string_view project_id) {
  // Open means neither closed nor deleted, as in open_session_rows_sql and
  // count_open_project_sessions; a change to the condition must reach all three.
  return pool.fetch_all(
      "SELECT id FROM sessions_v2 WHERE project_id = ? AND status != 'closed' AND deleted_at IS NULL "
      "ORDER BY created_at ASC",
      {project_id}, [](Row& r) { return r.text("id"); });
}

Result<std::int64_t> count_open_project_sessions(const Pool& pool, std::string_view project_id) {
  auto row = pool.fetch_optional(
      "SELECT COUNT(*) AS n FROM sessions_v2 WHERE project_id = ? AND status != 'closed' AND deleted_at IS NULL",
      {project_id}, [](Row& r) { return r.int64("n"); });
  if (!row) return fail(row.error());
  // COUNT(*) yields a row even when nothing matches, so the 0 only covers an empty optional.
  return row->value_or(0);
}

Result<std::int32_t> allocate_session_port(Connection& conn) {
  // Looks at the table alone. The port is not reserved, so a caller that will store it must hold
  // the write lock and use the connection of its own transaction.
  auto used = fetch_all(conn,
                        "SELECT assigned_port FROM sessions_v2 WHERE assigned_port IS NOT NULL ORDER BY assigned_port",
                        {}, [](Row& r) { return r.int64("assigned_port"); });
  if (!used) return fail(used.error());
  const std::set<std::int64_t> taken(used->begin(), used->end());
  // Both ends of the range can be given out, and the lowest gap wins: with the first, second and
  // fourth ports taken, the third is returned.
  for (std::int32_t candidate = kFirstSessionPort; candidate <= kLastSessionPort; ++candidate) {
    if (!taken.contains(candidate)) return candidate;
  }
  return fail(AppError::internal("No available session ports in range"));
}

// The answer holds only for the moment of the query, since the connection is given back before the
// caller can store the port.
Result<std::int32_t> allocate_session_port(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return allocate_session_port(**conn);
}

}  // namespace quaverlin::db
