#pragma once
// The tables `agent_configs` (one configuration per agent program) and
// `guest_agents` (further agents running inside a session).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

struct AgentConfig {
  std::string id;
  std::string name;
  std::string agent_type;
  std::string executable_path;
  std::optional<std::string> args;  // JSON text as the creating command wrote it
  std::optional<std::string> default_env;
  std::optional<std::string> capabilities;
  std::optional<std::string> color;
  std::optional<std::string> display_letter;
  bool auto_approve_tools = false;
  std::string created_at;
  std::string updated_at;
};

constexpr auto describe(records::tag<AgentConfig>) {
  using R = AgentConfig;
  return records::record<R>(
      "AgentConfig", records::field("id", &R::id), records::field("name", &R::name),
      records::field("agent_type", &R::agent_type), records::field("executable_path", &R::executable_path),
      records::field("args", &R::args), records::field("default_env", &R::default_env),
      records::field("capabilities", &R::capabilities), records::field("color", &R::color),
      records::field("display_letter", &R::display_letter),
      records::field("auto_approve_tools", &R::auto_approve_tools), records::field("created_at", &R::created_at),
      records::field("updated_at", &R::updated_at));
}

// A new configuration. `args` is stored as the JSON text of the list, so an
// empty list stays apart from none; automatic approval starts off.
struct CreateAgentConfig {
  std::string name;
  std::string agent_type;
  std::string executable_path;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> default_env;
  std::optional<std::string> capabilities;
  std::optional<std::string> color;
  std::optional<std::string> display_letter;
  friend bool operator==(const CreateAgentConfig&, const CreateAgentConfig&) = default;
};

constexpr auto describe(records::tag<CreateAgentConfig>) {
  using R = CreateAgentConfig;
  return records::record<R>(
      "CreateAgentConfig", records::field("name", &R::name), records::field("agent_type", &R::agent_type),
      records::field("executable_path", &R::executable_path), records::field("args", &R::args),
      records::field("default_env", &R::default_env), records::field("capabilities", &R::capabilities),
      records::field("color", &R::color), records::field("display_letter", &R::display_letter));
}

// Absent (or null) fields keep their stored values; nothing can be cleared,
// and `args` cannot be changed: an `args` key is skipped like any unknown key.
struct UpdateAgentConfig {
  std::optional<std::string> name;
  std::optional<std::string> agent_type;
  std::optional<std::string> executable_path;
  std::optional<std::string> default_env;
  std::optional<std::string> capabilities;
  std::optional<std::string> color;
  std::optional<std::string> display_letter;
  std::optional<bool> auto_approve_tools;
  friend bool operator==(const UpdateAgentConfig&, const UpdateAgentConfig&) = default;
};

constexpr auto describe(records::tag<UpdateAgentConfig>) {
  using R = UpdateAgentConfig;
  return records::record<R>(
      "UpdateAgentConfig", records::field("name", &R::name), records::field("agent_type", &R::agent_type),
      records::field("executable_path", &R::executable_path), records::field("default_env", &R::default_env),
      records::field("capabilities", &R::capabilities), records::field("color", &R::color),
      records::field("display_letter", &R::display_letter),
      records::field("auto_approve_tools", &R::auto_approve_tools));
}

struct GuestAgentRow {
  std::string id;
  std::string parent_session_id;
  std::string agent_config_id;
  std::string agent_type;
  std::string pty_key;
  std::string cli_session_id;  // empty while unknown
  std::string created_at;
};

constexpr auto describe(records::tag<GuestAgentRow>) {
  using R = GuestAgentRow;
  return records::record<R>("GuestAgentRow", records::field("id", &R::id),
                            records::field("parent_session_id", &R::parent_session_id),
                            records::field("agent_config_id", &R::agent_config_id),
                            records::field("agent_type", &R::agent_type), records::field("pty_key", &R::pty_key),
                            records::field("cli_session_id", &R::cli_session_id),
                            records::field("created_at", &R::created_at));
}

AgentConfig agent_config_from_row(Row& row);
GuestAgentRow guest_agent_from_row(Row& row);

// The configuration, or not_found "Agent config not found: <id>".
Result<AgentConfig> fetch_agent_config(const Pool& pool, std::string_view id);
// Every configuration, by name.
Result<std::vector<AgentConfig>> fetch_agent_configs(const Pool& pool);
// Merges the change into the stored row under one hold of the write lock and
// returns the row read back.
Result<AgentConfig> update_agent_config_row(const DbHandle& db, std::string_view id, const UpdateAgentConfig& change);
// The session's guest agents, oldest first.
Result<std::vector<GuestAgentRow>> fetch_guest_agents(const Pool& pool, std::string_view session_id);

}  // namespace quaverlin::db
