#include "agent_config_commands/guest_agent_commands.hpp"

#include <fmt/format.h>

#include "agents/opencode_session.hpp"
#include "commands/command_row.hpp"
#include "db/cli_session_ids.hpp"
#include "db/handle.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/agents.hpp"
#include "ids/random_ids.hpp"
#include "time/clock.hpp"

namespace quaverlin::agent_config_commands {

using app::AppState;

std::string guest_agent_cli_session_id(std::string_view agent_type, std::string_view pty_key) {
  if (agent_type == "opencode") return agents::generate_opencode_session_id();
  if (agent_type == "codex") {
    if (auto derived = db::agent_cli_session_uuid("codex", pty_key)) return *derived;
  }
  return ids::new_uuid_v4();
}

Result<std::vector<db::GuestAgentRow>> get_guest_agents(AppState& state, std::string parent_session_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_guest_agents(*db->pool, parent_session_id);
}

Result<db::GuestAgentRow> create_guest_agent(AppState& state, std::string parent_session_id,
                                             std::string agent_config_id, std::string agent_type) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto config = db->pool->fetch_optional("SELECT agent_type FROM agent_configs WHERE id = ?", {agent_config_id},
                                         [](db::Row& r) { return r.text("agent_type"); });
  if (!config) return fail(config.error());
  if (!*config) return fail(AppError::not_found("Agent config not found: " + agent_config_id));
  const std::string id = ids::new_uuid_v4();
  const std::string pty_key = parent_session_id + "::guest:" + ids::random_alnum_id(6);
  const std::string cli_session_id = guest_agent_cli_session_id(agent_type, pty_key);
  // Only beside a session that is there and not deleted, in the same
  // statement: a deletion that runs meanwhile leaves no guest behind it.
  auto inserted = db::execute_write(
      *db,
      "INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id, "
      "created_at) SELECT ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM sessions_v2 WHERE id = ? AND deleted_at IS "
      "NULL)",
      {id, parent_session_id, agent_config_id, agent_type, pty_key, cli_session_id, time::now_rfc3339(),
       parent_session_id});
  if (!inserted) return fail(inserted.error());
  if (*inserted == 0) return fail(AppError::not_found(fmt::format("Session {} not found", parent_session_id)));
  auto rows = db::fetch_guest_agents(*db->pool, parent_session_id);
  if (!rows) return fail(rows.error());
  for (auto& row : *rows) {
    if (row.id != id) continue;
    events::emit_event(state.events(), events::names::guest_agents_created, row);
    return std::move(row);
  }
  return fail(AppError::internal("Failed to find created guest agent"));
}

Result<void> delete_guest_agent(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto row = db->pool->fetch_optional("SELECT * FROM guest_agents WHERE id = ?", {id}, db::guest_agent_from_row);
  if (!row) return fail(row.error());
  // A guest agent already gone is left gone, without an event; the event goes
  // out once, from the delete that took the row.
  if (!*row) return {};
  auto deleted = db::execute_write(*db, "DELETE FROM guest_agents WHERE id = ?", {id});
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return {};
  events::emit_event(state.events(), events::names::guest_agents_deleted,
                     events::payloads::GuestAgentDeletedPayload{(*row)->id, (*row)->parent_session_id,
                                                                (*row)->pty_key});
  return {};
}

void register_guest_agent_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  table.add(command("get_guest_agents", &get_guest_agents, arg<std::string>("parent_session_id")));
  table.add(command("create_guest_agent", &create_guest_agent, arg<std::string>("parent_session_id"),
                    arg<std::string>("agent_config_id"), arg<std::string>("agent_type")));
  table.add(command("delete_guest_agent", &delete_guest_agent, arg<std::string>("id")));
}

}  // namespace quaverlin::agent_config_commands
