#pragma once
// The installed MCP server commands: define and install a server (a command
// line the agents start, or a remote address), remove it, replace its
// environment values and list the installed ones. Installing writes the
// server into every configured agent CLI; the environment values are stored
// sealed and returned opened to the front end.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "config_records/mcp_env.hpp"
#include "db/mcp_servers.hpp"
#include "error/app_error.hpp"
#include "project_config/mcp_recommendation.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp_server_commands {

using config_records::McpEnvVarValue;

struct InstalledMcpServer {
  std::string id;
  std::string registry_name;
  std::string title;
  std::optional<std::string> description;
  std::string version;
  std::string transport_type;
  std::optional<std::string> package_identifier;
  std::optional<std::string> remote_url;
  std::optional<std::string> repository_url;
  std::optional<std::string> icon_url;
  std::vector<McpEnvVarValue> env_vars;
  std::vector<std::string> synced_agents;
  std::optional<std::string> project_id;
  std::string installed_at;
  // What the answer to an install tells of agents the server does not reach.
  std::vector<std::string> warnings;
};

constexpr auto describe(records::tag<InstalledMcpServer>) {
  using R = InstalledMcpServer;
  return records::record<R>(
      "InstalledMcpServer", records::field("id", &R::id), records::field("registryName", &R::registry_name),
      records::field("title", &R::title), records::field("description", &R::description),
      records::field("version", &R::version), records::field("transportType", &R::transport_type),
      records::field("packageIdentifier", &R::package_identifier), records::field("remoteUrl", &R::remote_url),
      records::field("repositoryUrl", &R::repository_url), records::field("iconUrl", &R::icon_url),
      records::field("envVars", &R::env_vars), records::field("syncedAgents", &R::synced_agents),
      records::field("projectId", &R::project_id), records::field("installedAt", &R::installed_at),
      records::field("warnings", &R::warnings));
}

// A stored row as shown: its sealed values opened (secret ones masked), the
// credentials of its command line and address masked the same way, and its
// synchronised agents read, each as the empty list when that fails.
[[nodiscard]] InstalledMcpServer map_installed_mcp_server(db::McpServerRow row, const std::filesystem::path& data_dir);

Result<InstalledMcpServer> add_custom_mcp_server(app::AppState& state, std::string name, std::string transport_type,
                                                 std::optional<std::string> command,
                                                 std::optional<std::vector<std::string>> args,
                                                 std::optional<std::string> url, std::vector<McpEnvVarValue> env_vars,
                                                 std::optional<std::string> project_id);
// Takes the server out of every agent, then drops it. While an agent may
// still run it, the removal fails naming those agents and the server stays.
Result<void> remove_mcp_server(app::AppState& state, std::string id);
Result<void> update_mcp_server_env_vars(app::AppState& state, std::string id, std::vector<McpEnvVarValue> env_vars);
// A project's servers, or without one the global servers; with `all_scopes`
// every server, global and of each project (the settings list).
Result<std::vector<InstalledMcpServer>> list_installed_mcp_servers(app::AppState& state,
                                                                   std::optional<std::string> project_id,
                                                                   std::optional<bool> all_scopes = std::nullopt);

// The last configuration of `agent_type` was deleted: every installed server
// is taken out of that CLI's files (no CLI is run), and a row stops naming the
// type once its entry is gone. A failure is logged and leaves the type named,
// so that the server's removal still takes the entry out.
void remove_mcp_servers_of_agent_type(app::AppState& state, const std::string& agent_type);
// The configuration of `agent_type` is new to that type (it was given it):
// every installed server, global or of a project, is written into that CLI
// with its values, and a row names the type once it took it. The other
// agents are left as they are. Failures are logged.
void sync_mcp_servers_to_agent_type(app::AppState& state, const std::string& agent_type);

Result<std::vector<project_config::McpServerRecommendation>> list_mcp_recommendations(app::AppState& state,
                                                                                     std::string project_id);
Result<std::vector<std::string>> list_project_env_var_names(app::AppState& state, std::string project_id);
// Writes every server of the project into the agents again (its env files
// changed) and stores the agent types that took each.
Result<void> sync_project_mcp_servers(app::AppState& state, const std::string& project_id);
Result<void> resync_project_mcp_servers(app::AppState& state, std::string project_id);
// After the project's environment changed (a session's domain started or
// stopped, an env file changed): "project:env_changed", then the servers
// written again. Never fails the caller; a failure is logged.
void resync_mcp_servers_after_env_change(app::AppState& state, const std::string& project_id);
// From now on each session set up in `state` has its project's servers in
// its worktree with its own session's values from the start, not the
// project's folder's its copy holds (another session's app). Installed once
// the state's session registry is published; it ends with that registry.
void give_new_sessions_their_mcp_values(app::AppState& state);

void register_mcp_server_commands(commands::CommandTable& table);

}  // namespace quaverlin::mcp_server_commands
