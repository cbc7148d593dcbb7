#pragma once
// A project's own environment values, which the values of its MCP servers
// may name as ${NAME}: the project's stored env files (copy patterns that
// begin with ".env", later files over earlier ones) and, for a web
// application, PORT and SESSION_URL of its oldest session with a port.

#include <map>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::mcp_server_commands {

Result<std::map<std::string, std::string>> collect_project_env_values(app::AppState& state,
                                                                      const std::string& project_id);

// KEY=VALUE lines ("export " allowed, quotes removed, comments and blank lines skipped), in file order.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

}  // namespace quaverlin::mcp_server_commands
