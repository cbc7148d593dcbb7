#pragma once
// The table `mcp_servers`: installed MCP servers, global (no project) or of
// one project. The JSON texts of a row are stored as the callers give them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

struct McpServerRow {
  std::string id;
  std::string registry_name;
  std::string title;
  std::optional<std::string> description;
  std::string version;
  std::string transport_type;
  std::optional<std::string> package_identifier;
  std::optional<std::string> package_registry_type;
  std::optional<std::string> remote_url;
  std::string registry_data;
  std::optional<std::string> encrypted_env_vars;  // sealed by the MCP server commands
  std::optional<std::string> synced_agents;       // JSON array; absent before the first synchronisation
  std::optional<std::string> repository_url;
  std::optional<std::string> website_url;
  std::optional<std::string> icon_url;
  std::optional<std::string> project_id;  // absent for a global entry
  std::string installed_at;
  std::string updated_at;
};

McpServerRow mcp_server_from_row(Row& row);

Result<std::optional<McpServerRow>> fetch_mcp_server(const Pool& pool, std::string_view id);
// With a project: that project's entries only; without: the global entries
// only. By title.
Result<std::vector<McpServerRow>> fetch_mcp_servers(const Pool& pool, std::optional<std::string_view> project_id = {});
// Every entry, global and of every project: the global ones first, each
// part by title.
Result<std::vector<McpServerRow>> fetch_all_mcp_servers(const Pool& pool);
Result<void> delete_mcp_server_row(const DbHandle& db, std::string_view id);
// False when the row is gone.
Result<bool> set_mcp_server_synced_agents(const DbHandle& db, std::string_view id, std::string_view synced_agents);

}  // namespace quaverlin::db
