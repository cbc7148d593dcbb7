#pragma once
// A project's own environment values, which the values of its MCP servers
// may name as ${NAME}: the project's stored env files (copy patterns that
// begin with ".env", later files over earlier ones) and, for a web
// application, a session's PORT and SESSION_URL. Each session's own entries
// get its own session's, so that its agent reaches its own app; an entry
// that every session reads gets none of a session's.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::mcp_server_commands {

struct ProjectEnvValues {
  std::map<std::string, std::string> files;    // the env files' alone
  std::map<std::string, std::string> project;  // with the oldest session's (the names the project has)
  // What a server's values are expanded against in an entry that every
  // session reads: the env files' values, and for a web application PORT
  // and SESSION_URL (where the files do not set them) as the placeholders
  // "${PORT:-}" and "${SESSION_URL:-}", which the agent fills from its own
  // environment when it starts the server.
  std::map<std::string, std::string> shared;
  // By session worktree, for the sessions with a port.
  std::map<std::filesystem::path, std::map<std::string, std::string>> sessions;

  // A session worktree's: its session's, or the env files' for a session
  // without a port.
  [[nodiscard]] const std::map<std::string, std::string>& of_worktree(const std::filesystem::path& worktree) const;
};

Result<ProjectEnvValues> collect_project_folder_env_values(app::AppState& state, const std::string& project_id);
// The project's own folder's values (`project` above).
Result<std::map<std::string, std::string>> collect_project_env_values(app::AppState& state,
                                                                      const std::string& project_id);

// KEY=VALUE lines ("export " allowed, quotes removed, comments and blank lines skipped), in file order.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

}  // namespace quaverlin::mcp_server_commands
