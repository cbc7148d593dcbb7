/*
 * Both functions hand projects::edit_branch_config a callback that changes the list of MCP servers
 * in place, and return its Result unchanged.
 */
#include "mcp_server_commands/recommendations.hpp"

#include "projects/config_branch_edit.hpp"

namespace quaverlin::mcp_server_commands {

namespace {

constexpr std::string_view kRecommendationsMessage = "Update MCP server recommendations";

}  // namespace

Result<void> add_mcp_server_recommendation(const std::filesystem::path& project_dir,
                                           const project_config::McpServerRecommendation& recommendation) {
  return projects::edit_branch_config(project_dir, kRecommendationsMessage, [&](project_config::ProjectConfig& config) {
    // Erasing first keeps one entry per registry name; adding b to [a, b, c] gives [a, c, b], so a
    // replaced entry moves to the end.
    std::erase_if(config.mcp_servers, [&](const auto& r) { return r.registry_name == recommendation.registry_name; });
    config.mcp_servers.push_back(recommendation);
  });
}

Result<void> remove_mcp_server_recommendation(const std::filesystem::path& project_dir, std::string_view registry_name) {
  return projects::edit_branch_config(project_dir, kRecommendationsMessage, [&](project_config::ProjectConfig& config) {
    // A name that is not listed changes nothing here and raises no error.
    std::erase_if(config.mcp_servers, [&](const auto& r) { return r.registry_name == registry_name; });
  });
}

}  // namespace quaverlin::mcp_server_commands
