#include "mcp_servers/stored_servers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/agent_configs.hpp"
#include "db/projects.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp_servers {

namespace fs = std::filesystem;

std::vector<std::string> read_synced_agents(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto list = records::from_json<std::vector<std::string>>(*stored);
  return list ? std::move(*list) : std::vector<std::string>{};
}

Result<std::optional<fs::path>> server_project_dir(const db::DbHandle& db, const std::optional<std::string>& project_id) {
  if (!project_id) return std::optional<fs::path>{};
  auto project = db::fetch_project(*db.pool, *project_id);
  if (!project) return fail(project.error());
  return std::optional<fs::path>(project->path);
}

Result<bool> plain_name_free(const db::DbHandle& db, const std::string& registry_name,
                             const std::optional<std::string>& project_id) {
  if (!project_id) return false;
  auto other = db.pool->fetch_optional(
      "SELECT id FROM mcp_servers WHERE registry_name = ? AND (project_id IS NULL OR project_id <> ?) LIMIT 1",
      {registry_name, *project_id}, [](db::Row& r) { return r.text("id"); });
  if (!other) return fail(other.error());
  return !other->has_value();
}

Result<McpServerRemoval> removal_of(const db::DbHandle& db, const db::McpServerRow& row) {
  auto folder = server_project_dir(db, row.project_id);
  if (!folder) return fail(folder.error());
  auto plain_free = plain_name_free(db, row.registry_name, row.project_id);
  if (!plain_free) return fail(plain_free.error());
  return McpServerRemoval{row.registry_name, *folder, row.project_id, read_synced_agents(row.synced_agents),
                          *plain_free};
}

std::string describe_failures(const std::vector<AgentRemovalFailure>& failures) {
  std::vector<std::string> agents;
  for (const auto& failure : failures) agents.push_back(fmt::format("{} ({})", failure.agent_type, failure.reason));
  return fmt::format("{}", fmt::join(agents, ", "));
}

Result<void> remove_project_mcp_servers_from_agents(const db::DbHandle& db, std::string_view project_id,
                                                    bool folder_goes) {
  auto rows = db::fetch_mcp_servers(*db.pool, project_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return {};
  auto configs = db::fetch_agent_configs(*db.pool);
  if (!configs) return fail(configs.error());
  std::vector<std::string> left;
  for (const auto& row : *rows) {
    auto removal = removal_of(db, row);
    if (!removal) return fail(removal.error());
    auto failures = remove_mcp_server_from_agents(*configs, *removal);
    if (folder_goes) std::erase_if(failures, [](const auto& failure) { return !held_user_wide(failure.agent_type); });
    if (!failures.empty()) left.push_back(fmt::format("{} for {}", row.title, describe_failures(failures)));
  }
  if (left.empty()) return {};
  return fail(AppError::environmental(fmt::format(
      "The project's MCP servers are still configured: {}. The project is not deleted, so that no agent keeps "
      "running them unseen; fix that agent's configuration and delete the project again",
      fmt::join(left, "; "))));
}

}  // namespace quaverlin::mcp_servers
