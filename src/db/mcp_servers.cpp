/*
 * Reads and changes the installed MCP servers: the fetches run on the pool and share one row
 * reader, while the delete and the update go through `execute_write` on the handle.
 */
#include "db/mcp_servers.hpp"

#include "time/clock.hpp"

namespace quaverlin::db {

McpServerRow mcp_server_from_row(Row& r) {
  McpServerRow m;
  m.id = r.text("id");
  m.registry_name = r.text("registry_name");
  m.title = r.text("title");
  m.description = r.optional_text("description");
  m.version = r.text("version");
  m.transport_type = r.text("transport_type");
  m.package_identifier = r.optional_text("package_identifier");
  m.package_registry_type = r.optional_text("package_registry_type");
  m.remote_url = r.optional_text("remote_url");
  m.registry_data = r.text("registry_data");
  m.encrypted_env_vars = r.optional_text("encrypted_env_vars");
  m.synced_agents = r.optional_text("synced_agents");
  m.repository_url = r.optional_text("repository_url");
  m.website_url = r.optional_text("website_url");
  m.icon_url = r.optional_text("icon_url");
  // Step 45 of the migrations adds this column to an existing table, hence `defaulted`; NULL marks
  // a global entry.
  m.project_id = r.optional_text("project_id", defaulted);
  m.installed_at = r.text("installed_at");
  m.updated_at = r.text("updated_at");
  return m;
}

Result<std::optional<McpServerRow>> fetch_mcp_server(const Pool& pool, std::string_view id) {
  return pool.fetch_optional("SELECT * FROM mcp_servers WHERE id = ?", {id}, mcp_server_from_row);
}

Result<std::vector<McpServerRow>> fetch_mcp_servers(const Pool& pool, std::optional<std::string_view> project_id) {
  // The global entries need a query of their own: in SQL `project_id = NULL` is true for no row.
  if (project_id) {
    return pool.fetch_all("SELECT * FROM mcp_servers WHERE project_id = ? ORDER BY title", {*project_id},
                          mcp_server_from_row);
  }
  return pool.fetch_all("SELECT * FROM mcp_servers WHERE project_id IS NULL ORDER BY title", {}, mcp_server_from_row);
}

Result<std::vector<McpServerRow>> fetch_all_mcp_servers(const Pool& pool) {
  // `IS NOT NULL` yields 0 for a global entry and 1 for a project's, which puts the global ones
  // first. Entries of different projects are mixed by title.
  return pool.fetch_all("SELECT * FROM mcp_servers ORDER BY project_id IS NOT NULL, title", {}, mcp_server_from_row);
}

Result<void> delete_mcp_server_row(const DbHandle& db, std::string_view id) {
  // The number of deleted rows is dropped, so an id without a row is a success too.
  auto done = execute_write(db, "DELETE FROM mcp_servers WHERE id = ?", {id});
  if (!done) return fail(done.error());
  return {};
}

Result<bool> set_mcp_server_synced_agents(const DbHandle& db, std::string_view id, std::string_view synced_agents) {
  const std::string now = time::now_rfc3339();
  auto done = execute_write(db, "UPDATE mcp_servers SET synced_agents = ?, updated_at = ? WHERE id = ?",
                            {synced_agents, now, id});
  if (!done) return fail(done.error());
  // One row changed gives true; no row with this id gives false, which is not an error.
  return *done > 0;
}

}  // namespace quaverlin::db
