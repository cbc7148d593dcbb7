#pragma once
// A project's shared start-up commands: one running instance serves every
// session of the project that starts it. The instance runs in the session
// that started it and lists the sessions using it (its own among them); a
// session that stops no longer uses it, and the instance ends once none of
// its users has its environment on any more (or with the application, as
// every command does). It ends with its own session too, and then starts
// again in one of the sessions still using it, which runs it for the others.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment_commands/environment_turn.hpp"
#include "environments/process_manager.hpp"
#include "project_config/commands.hpp"

namespace quaverlin::session_registry {
class SessionManager;
}

namespace quaverlin::environment_commands {

// A start-up command marked shared; `shared` on any other command means nothing.
bool is_shared_startup_command(const project_config::ProjectConfigCommand& command);

// The project's shared instances are joined, started and ended one decision
// at a time, each within the turn of the session asking (taken first).
[[nodiscard]] EnvironmentTurn wait_for_shared_commands_turn(std::string_view project_id);

// Whether a session other than `except` with its environment on uses the
// running command.
bool used_by_another(const session_registry::SessionManager& sessions, const environments::ProcessManager& processes,
                     const std::string& session_id, const std::string& command_name, const std::string& except);

// The session of the project whose running instance of the command a
// session other than `except` uses, if any.
std::optional<std::string> shared_instance_in_use(const session_registry::SessionManager& sessions,
                                                  const environments::ProcessManager& processes,
                                                  const std::string& project_id, const std::string& command_name,
                                                  const std::string& except);

// The sessions of the project, `except` aside, whose environment is off
// and that still run the command.
std::vector<std::string> idle_sessions_running(const session_registry::SessionManager& sessions,
                                          const environments::ProcessManager& processes,
                                          const std::string& project_id, const std::string& command_name,
                                          const std::string& except);

// A shared instance a session runs, and the other sessions with their
// environment on that use it (in the order of their ids).
struct SharedHandover {
  std::string command_name;
  std::vector<std::string> users;
};
// Those of `session_id`'s running commands, found within the project's turn
// (`held`, taken first): what to start again elsewhere when the session ends.
std::vector<SharedHandover> shared_instances_used_by_others(const session_registry::SessionManager& sessions,
                                                            const environments::ProcessManager& processes,
                                                            const std::string& session_id, const EnvironmentTurn& held);

// A session stops using the project's shared instances (its environment
// stops, or the session ends), within the project's turn (`held`, taken
// first): it is no user of any running instance any more, and each instance
// it used in another session that no session with its environment on uses
// now (its own session being off too) is told to stop. Answers those stops,
// for the caller to wait for.
[[nodiscard]] std::vector<environments::ProcessManager::Stopping> release_shared_instances(
    const session_registry::SessionManager& sessions, environments::ProcessManager& processes,
    const std::string& session_id, const EnvironmentTurn& held);

}  // namespace quaverlin::environment_commands
