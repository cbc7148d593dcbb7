#pragma once
// A project server is also recorded as a recommendation in the project's
// configuration on its configuration branch, so that everyone working on the
// project is offered the same server.

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"
#include "project_config/mcp_recommendation.hpp"

namespace quaverlin::mcp_server_commands {

// Replaces any entry of the same registry name and appends the new one. A
// folder that is not a repository: success, nothing stored.
Result<void> add_mcp_server_recommendation(const std::filesystem::path& project_dir,
                                           const project_config::McpServerRecommendation& recommendation);
Result<void> remove_mcp_server_recommendation(const std::filesystem::path& project_dir, std::string_view registry_name);

}  // namespace quaverlin::mcp_server_commands
