/*
 * Reads and updates `agent_configs` rows and reads `guest_agents` rows, each mapped to a record by
 * column name. Single lookups go through one helper that works on a connection already held, so
 * the update reads, merges and reads back on the same connection, with its read and its write
 * under one hold of the write lock.
 */
#include "db/agent_configs.hpp"

#include "time/clock.hpp"

namespace quaverlin::db {
namespace {

// Keeps two failures apart: a failed query passes its own error on, while one that ran and matched
// no row becomes not_found.
Result<AgentConfig> read_agent_config(Connection& conn, std::string_view id) {
  auto row = fetch_optional(conn, "SELECT * FROM agent_configs WHERE id = ?", {id}, agent_config_from_row);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Agent config not found: " + std::string(id)));
  return std::move(**row);
}

}  // namespace

AgentConfig agent_config_from_row(Row& r) {
  AgentConfig a;
  a.id = r.text("id");
  a.name = r.text("name");
  a.agent_type = r.text("agent_type");
  a.executable_path = r.text("executable_path");
  a.args = r.optional_text("args");
  a.default_env = r.optional_text("default_env");
  a.capabilities = r.optional_text("capabilities");
  a.color = r.optional_text("color");
  a.display_letter = r.optional_text("display_letter", defaulted);
  a.auto_approve_tools = r.flag("auto_approve_tools", defaulted);
  a.created_at = r.text("created_at");
  a.updated_at = r.text("updated_at");
  return a;
}

GuestAgentRow guest_agent_from_row(Row& r) {
  // Filled by position, so the order must follow the struct's members; all seven are strings, and
  // a swapped pair would still compile.
  return GuestAgentRow{r.text("id"),      r.text("parent_session_id"), r.text("agent_config_id"),
                       r.text("agent_type"), r.text("pty_key"),       r.text("cli_session_id"),
                       r.text("created_at")};
}

Result<AgentConfig> fetch_agent_config(const Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return read_agent_config(**conn, id);
}

Result<std::vector<AgentConfig>> fetch_agent_configs(const Pool& pool) {
  return pool.fetch_all("SELECT * FROM agent_configs ORDER BY name", {}, agent_config_from_row);
}

Result<AgentConfig> update_agent_config_row(const DbHandle& db, std::string_view id, const UpdateAgentConfig& change) {
  // Taken before the stored row is read: the UPDATE writes back unchanged columns too, so two
  // updates merging from the same old row would undo each other's changes.
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  {
    auto stored = read_agent_config(**conn, id);
    if (!stored) return fail(stored.error());
    const AgentConfig& a = *stored;
    const std::string now = time::now_rfc3339();
    // For columns that may hold nothing. With "red" stored, no given color keeps "red", while a
    // given "" counts as a value and replaces it.
    auto either = [](const std::optional<std::string>& given, const std::optional<std::string>& kept) {
      return given ? given : kept;
    };
    auto done = (*conn)->execute(
        "UPDATE agent_configs SET name = ?, agent_type = ?, executable_path = ?, default_env = ?, capabilities = ?, "
        "color = ?, display_letter = ?, auto_approve_tools = ?, updated_at = ? WHERE id = ?",
        {change.name.value_or(a.name), change.agent_type.value_or(a.agent_type),
         change.executable_path.value_or(a.executable_path), either(change.default_env, a.default_env),
         either(change.capabilities, a.capabilities), either(change.color, a.color),
         either(change.display_letter, a.display_letter), change.auto_approve_tools.value_or(a.auto_approve_tools),
         now, id});
    if (!done) return fail(done.error());
  }
  // The read-back happens after the lock is given up, so the returned row can already hold a later
  // writer's change.
  guard.release();
  return read_agent_config(**conn, id);
}

Result<std::vector<GuestAgentRow>> fetch_guest_agents(const Pool& pool, std::string_view session_id) {
  return pool.fetch_all("SELECT * FROM guest_agents WHERE parent_session_id = ? ORDER BY created_at", {session_id},
                        guest_agent_from_row);
}

}  // namespace quaverlin::db
