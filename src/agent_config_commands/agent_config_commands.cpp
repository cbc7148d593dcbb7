#include "agent_config_commands/agent_config_commands.hpp"

#include <fmt/format.h>

#include "agent_config_commands/agent_connection.hpp"
#include "agent_config_commands/agent_program.hpp"
#include "agent_config_commands/guest_agent_commands.hpp"
#include "agent_configs/auto_approval.hpp"
#include "agent_configs/follow_up.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "agent_configs/gemini_trusted_folders.hpp"
#include "commands/command_row.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/agents.hpp"
#include "ids/random_ids.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "records/record.hpp"
#include "time/clock.hpp"

namespace quaverlin::agent_config_commands {

using app::AppState;

namespace {

auto log() { return logging::logger("quaverlin_lib::commands::agent_configs"); }

std::string args_json(const std::vector<std::string>& args) {
  json::Array array;
  for (const auto& arg : args) array.emplace_back(arg);
  return json::to_string(json::Value(std::move(array)));
}

void start_registration(AppState& state, const db::AgentConfig& row) {
  agent_configs::post_follow_up(state.runtime(), row.agent_type, [row] {
    if (auto done = agent_configs::ensure_agent_registration(row); !done) {
      log()->warn("Failed to ensure MCP config for {}: {}", row.agent_type, done.error().display());
    }
  });
}

void start_auto_approval(AppState& state, const db::AgentConfig& row, bool enable) {
  agent_configs::post_follow_up(state.runtime(), row.agent_type, [agent_type = row.agent_type, enable] {
    auto done = enable ? agent_configs::enable_tool_auto_approval(agent_type)
                       : agent_configs::remove_tool_auto_approval(agent_type);
    if (!done) log()->warn("Failed to update tool auto-approval for {}: {}", agent_type, done.error().display());
  });
}

// `gone` no longer holds its agent type (it was deleted, or given another
// one). With the last configuration of that type go the entries we wrote into
// that CLI: the servers installed here (with their values) and our own.
Result<void> clean_up_after_last_of_type(AppState& state, const db::DbHandle& db, const db::AgentConfig& gone) {
  auto others = db.pool->fetch_optional("SELECT id FROM agent_configs WHERE agent_type = ? LIMIT 1",
                                        {gone.agent_type}, [](db::Row& r) { return r.text("id"); });
  if (!others) return fail(others.error());
  if (*others) return {};
  mcp_server_commands::remove_mcp_servers_of_agent_type(state, gone.agent_type);
  agent_configs::post_follow_up(state.runtime(), gone.agent_type,
                                [gone] { agent_configs::remove_agent_mcp_configs({gone}); });
  return {};
}

// The sessions that name the configuration as their agent, oldest first, by
// the name the user knows them by.
Result<std::vector<std::string>> sessions_using(const db::DbHandle& db, const std::string& id) {
  return db.pool->fetch_all(
      "SELECT name FROM (SELECT COALESCE(NULLIF(title, ''), branch_name, id) AS name, created_at FROM sessions_v2 "
      "WHERE agent_config_id = ? UNION ALL SELECT COALESCE(NULLIF(title, ''), branch_name, id), created_at FROM "
      "sessions WHERE agent_config_id = ?) ORDER BY created_at",
      {id, id}, [](db::Row& r) { return r.text("name"); });
}

// "2 sessions (a, b)", naming five at most.
std::string counted_sessions(const std::vector<std::string>& users) {
  std::string listed;
  for (std::size_t i = 0; i < users.size() && i < 5; ++i) listed += (i ? ", " : "") + users[i];
  if (users.size() > 5) listed += fmt::format(" and {} more", users.size() - 5);
  return fmt::format("{} session{} ({})", users.size(), users.size() == 1 ? "" : "s", listed);
}

}  // namespace

Result<std::vector<db::AgentConfig>> list_agent_configs(AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_agent_configs(*db->pool);
}

Result<db::AgentConfig> get_agent_config(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_agent_config(*db->pool, id);
}

Result<db::AgentConfig> create_agent_config(AppState& state, db::CreateAgentConfig config) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto existing = db->pool->fetch_optional("SELECT * FROM agent_configs WHERE agent_type = ? LIMIT 1",
                                           {config.agent_type}, db::agent_config_from_row);
  if (!existing) return fail(existing.error());
  db::AgentConfig row;
  const bool inserted_row = !*existing;
  if (*existing) {
    // One configuration per agent type: the stored one is the answer.
    row = std::move(**existing);
  } else {
    const std::string id = ids::new_uuid_v4();
    const std::string now = time::now_rfc3339();
    std::optional<std::string> args;
    if (config.args) args = args_json(*config.args);
    auto inserted = db::execute_write(
        *db,
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, args, default_env, capabilities, color, "
        "display_letter, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, config.name, config.agent_type, config.executable_path, args, config.default_env, config.capabilities,
         config.color, config.display_letter, now, now});
    if (!inserted) return fail(inserted.error());
    auto stored = db::fetch_agent_config(*db->pool, id);
    if (!stored) return fail(stored.error());
    row = std::move(*stored);
  }
  register_agent_connection(state, row.id, row.agent_type);
  // A CLI new to us gets the servers installed here, as one an agent is
  // given by a change of kind: its last agent's deletion took them out.
  if (inserted_row) mcp_server_commands::sync_mcp_servers_to_agent_type(state, row.agent_type);
  start_registration(state, row);
  if (inserted_row && row.auto_approve_tools) start_auto_approval(state, row, true);
  events::emit_event(state.events(), events::names::agent_configs_created, row);
  return row;
}

Result<db::AgentConfig> update_agent_config(AppState& state, std::string id, db::UpdateAgentConfig update) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  std::optional<db::AgentConfig> before;
  if (update.agent_type) {
    // One configuration per kind: a kind another agent has is refused in words.
    auto holder = db->pool->fetch_optional("SELECT * FROM agent_configs WHERE agent_type = ? AND id <> ? LIMIT 1",
                                           {*update.agent_type, id}, db::agent_config_from_row);
    if (!holder) return fail(holder.error());
    if (*holder) {
      return fail(AppError::user_message(fmt::format(
          "The kind {} is already the kind of the agent {}: give this one another kind, or edit that one.",
          *update.agent_type, (*holder)->name)));
    }
    auto stored = db::fetch_agent_config(*db->pool, id);
    if (!stored) return fail(stored.error());
    before = std::move(*stored);
  }
  auto row = db::update_agent_config_row(*db, id, update);
  if (!row) return fail(row.error());
  // Another kind is another CLI: the old one loses what we wrote into it, as
  // when its last agent is deleted, and the new one gets our server, the
  // installed servers and the auto-approval the agent has.
  const bool kind_changed = before && before->agent_type != row->agent_type;
  if (kind_changed) {
    if (auto cleaned = clean_up_after_last_of_type(state, *db, *before); !cleaned) return fail(cleaned.error());
    register_agent_connection(state, row->id, row->agent_type);
    mcp_server_commands::sync_mcp_servers_to_agent_type(state, row->agent_type);
    start_registration(state, *row);
  }
  if (update.auto_approve_tools) {
    start_auto_approval(state, *row, *update.auto_approve_tools);
  } else if (kind_changed && row->auto_approve_tools) {
    start_auto_approval(state, *row, true);
  }
  events::emit_event(state.events(), events::names::agent_configs_updated, *row);
  return row;
}

Result<void> delete_agent_config(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // Sessions keep naming their agent: while one does, the configuration
  // stays, and the answer says which sessions hold it.
  auto users = sessions_using(*db, id);
  if (!users) return fail(users.error());
  if (!users->empty()) {
    auto config = db::fetch_agent_config(*db->pool, id);
    const std::string name = config ? config->name : id;
    return fail(AppError::user_message(fmt::format("{} is the agent of {}: delete {} first, or edit the agent instead.",
                                                   name, counted_sessions(*users),
                                                   users->size() == 1 ? "that session" : "those sessions")));
  }
  auto config = db->pool->fetch_optional("SELECT * FROM agent_configs WHERE id = ?", {id}, db::agent_config_from_row);
  if (!config) return fail(config.error());
  auto deleted = db::execute_write(*db, "DELETE FROM agent_configs WHERE id = ?", {id});
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0 || !*config) return fail(AppError::not_found(fmt::format("Agent config not found: {}", id)));
  if (auto cleaned = clean_up_after_last_of_type(state, *db, **config); !cleaned) return fail(cleaned.error());
  events::emit_event(state.events(), events::names::agent_configs_deleted,
                     events::payloads::AgentConfigDeletedPayload{id});
  return {};
}

std::vector<agents::AgentPreset> get_available_agents(AppState& /*state*/) { return agents::builtin_agent_presets(); }

void register_agent_config_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  table.add(command("list_agent_configs", &list_agent_configs));
  table.add(command("get_agent_config", &get_agent_config, arg<std::string>("id")));
  table.add(command("create_agent_config", &create_agent_config, arg<db::CreateAgentConfig>("config")));
  table.add(command("update_agent_config", &update_agent_config, arg<std::string>("id"),
                    arg<db::UpdateAgentConfig>("update")));
  table.add(command("delete_agent_config", &delete_agent_config, arg<std::string>("id")));
  table.add(command("get_available_agents", &get_available_agents));
  // What a Gemini CLI start entered in the CLI's trusted folders, shown in Settings.
  table.add(command("get_gemini_trusted_folders",
                    [](app::AppState& /*state*/) { return agent_configs::gemini_folders_we_trusted(); }));
  table.add(command(
      "check_agent_program",
      [](app::AppState& /*state*/, std::string program) { return check_agent_program(program); },
      arg<std::string>("program")));
  register_guest_agent_commands(table);
}

}  // namespace quaverlin::agent_config_commands
