#pragma once
// A session's environment and local domain: its start-up commands as managed
// processes, its name "<subdomain>.zorv" routed to its port, and the
// allocation of subdomains and ports to a project's sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "environment_commands/shared_commands.hpp"
#include "error/app_error.hpp"
#include "events/payloads/environments.hpp"

namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::environment_commands {

// The session's URL ("https://<subdomain>.zorv"), or "" when its project is
// no web application. Start-up commands run only under the project's code
// consent, and never in a review of a fork's pull request (invalid_operation,
// saying why, with nothing of the session's environment changed).
Result<std::string> start_session_environment(app::AppState& state, const std::string& session_id,
                                              const std::optional<std::vector<std::string>>& command_names);
// The shared instances a session ran for others, ended with it (see
// shared_instances_used_by_others): each starts again in the first of its
// users whose environment is still on, which then runs it for the others
// still on, as a start of that one command there would (only while the
// project still shares it, and nothing else of that session's environment
// changes). When it cannot, each of them is told so in its log, with an
// "exit" line naming `ended` (its title, else its id), since nothing else
// would say that what its environment uses ended. Called outside `ended`'s
// turn.
void hand_over_shared_commands(app::AppState& state, const db::SessionRecord& ended,
                               const std::vector<SharedHandover>& handovers);
// Succeeds without doing anything for a session the registry does not hold.
Result<void> stop_session_environment(app::AppState& state, const std::string& session_id);
Result<bool> is_session_domain_active(app::AppState& state, const std::string& session_id);
Result<void> allocate_project_domains(app::AppState& state, const std::string& project_id);

// A session renamed while its environment runs keeps its former name routed
// to its port beside the new one: the commands started under it, and what
// they handed the address to, still use it. Kept for the session until its
// environment stops or starts with nothing of it running, or the session
// ends; `current` is the session's name now, and is never kept as former.
void keep_former_session_name(const std::string& session_id, const std::string& former, const std::string& current,
                              std::uint16_t port);
// The session's former names lose their routes (each only while it still
// leads to the session's port) and are forgotten.
void drop_former_session_names(app::AppState& state, const std::string& session_id);
// Each shared command of the project's configuration, in its order, and the
// session of the project that runs it, if one does.
Result<std::vector<events::payloads::SharedCommandStatus>> get_shared_commands_status(app::AppState& state,
                                                                                    const std::string& project_id);

void register_session_environment_commands(commands::CommandTable& table);

}  // namespace quaverlin::environment_commands
