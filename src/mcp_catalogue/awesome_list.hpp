#pragma once
// The public MCP server catalogue: the README of the awesome-mcp-servers
// list, fetched from a configurable address (QUAVERLIN_MCP_CATALOGUE_URL, or
// the list's raw README on GitHub), parsed from its Markdown and kept in
// memory for a day.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "config_records/mcp_catalogue.hpp"
#include "error/app_error.hpp"

namespace quaverlin::mcp_catalogue {

inline constexpr std::string_view kDefaultCatalogueUrl =
    "https://raw.githubusercontent.com/punkpeye/awesome-mcp-servers/main/README.md";
inline constexpr std::string_view kGithubRepoPrefix = "https://github.com/";

// The address in use: the environment's QUAVERLIN_MCP_CATALOGUE_URL when set, else the default.
[[nodiscard]] std::string catalogue_url();

// Categories in document order; never fails, unusable lines are skipped.
std::vector<config_records::AwesomeMcpCategory> parse_awesome_readme(std::string_view text);

Result<std::vector<config_records::AwesomeMcpCategory>> get_awesome_mcp_list(app::AppState& state);
// Forgets the cached list (tests).
void clear_awesome_mcp_cache();

void register_mcp_catalogue_commands(commands::CommandTable& table);

}  // namespace quaverlin::mcp_catalogue
