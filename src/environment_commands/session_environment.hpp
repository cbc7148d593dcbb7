#pragma once
// A session's environment and local domain: its start-up commands as managed
// processes, its name "<subdomain>.zorv" routed to its port, and the
// allocation of subdomains and ports to a project's sessions.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "events/payloads/environments.hpp"

namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::environment_commands {

// The session's URL ("https://<subdomain>.zorv"), or "" when its project is
// no web application.
Result<std::string> start_session_environment(app::AppState& state, const std::string& session_id,
                                              const std::optional<std::vector<std::string>>& command_names);
// Succeeds without doing anything for a session the registry does not hold.
Result<void> stop_session_environment(app::AppState& state, const std::string& session_id);
// Every managed process of the session has ended by itself: its domain is
// taken down (routes removed, marked inactive and announced) and the
// project's MCP servers written again. Never fails; one call at a time.
void handle_session_processes_exited(app::AppState& state, const std::string& session_id);

Result<bool> is_session_domain_active(app::AppState& state, const std::string& session_id);
Result<void> allocate_project_domains(app::AppState& state, const std::string& project_id);
// Each shared command of the project's configuration, in its order, and the
// session of the project that runs it, if one does.
Result<std::vector<events::payloads::SharedCommandStatus>> get_shared_commands_status(app::AppState& state,
                                                                                    const std::string& project_id);

void register_session_environment_commands(commands::CommandTable& table);

}  // namespace quaverlin::environment_commands
