/*
 * Works out which running instances of shared commands still serve a project's sessions, and
 * begins stopping those that no longer serve one. Each answer joins two sources: the process
 * manager says what runs and who is listed as using it, the session manager says whether a listed
 * session's environment is on. The queries change nothing, while releasing a session first removes
 * it from the lists of users and then tests each instance it had used. Functions that take an
 * EnvironmentTurn never touch it: the parameter makes the caller show that it holds one.
 */
#include "environment_commands/shared_commands.hpp"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environments/process_manager.hpp"
#include "logging/logger.hpp"
#include "runtime/keyed_mutex.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::environment_commands {

bool is_shared_startup_command(const project_config::ProjectConfigCommand& command) {
  return command.type == project_config::kStartupCommandType && command.shared;
}

// The locks live in one static table for the whole process, so callers with the same project id
// meet on the same lock; a table made per call would exclude nobody.
EnvironmentTurn wait_for_shared_commands_turn(std::string_view project_id) {
  static runtime::KeyedMutex<std::string> turns;
  return turns.lock(std::string(project_id));
}

bool used_by_another(const session_registry::SessionManager& sessions, const environments::ProcessManager& processes,
                     const std::string& session_id, const std::string& command_name, const std::string& except) {
  // With users A and B and `except` A, the answer is B's state alone: true while B's environment
  // is on, false once it is off.
  for (const auto& user : processes.command_users(session_id, command_name)) {
    if (user == except) continue;
    // A session closed or stopped since uses nothing.
    if (const auto state = sessions.get_session_state(user); state && state->domain_active) return true;
  }
  return false;
}

std::optional<std::string> shared_instance_in_use(const session_registry::SessionManager& sessions,
                                                  const environments::ProcessManager& processes,
                                                  const std::string& project_id, const std::string& command_name,
                                                  const std::string& except) {
  for (const auto& session : sessions.list_project_session_states(project_id)) {
    // `except` is left out as a user, not as a host: its own instance can still be the answer when
    // another session uses it.
    if (processes.is_running(session.id, command_name) &&
        used_by_another(sessions, processes, session.id, command_name, except)) {
      return session.id;
    }
  }
  return std::nullopt;
}

std::vector<std::string> idle_sessions_running(const session_registry::SessionManager& sessions,
                                          const environments::ProcessManager& processes,
                                          const std::string& project_id, const std::string& command_name,
                                          const std::string& except) {
  std::vector<std::string> running;
  for (const auto& session : sessions.list_project_session_states(project_id)) {
    // Here `except` is left out as a host. The command's users are not consulted, so a session
    // listed here may still be running it for others.
    if (session.id != except && !session.domain_active && processes.is_running(session.id, command_name)) {
      running.push_back(session.id);
    }
  }
  return running;
}

std::vector<SharedHandover> shared_instances_used_by_others(const session_registry::SessionManager& sessions,
                                                            const environments::ProcessManager& processes,
                                                            const std::string& session_id,
                                                            const EnvironmentTurn& /*held*/) {
  std::vector<SharedHandover> handovers;
  for (const auto& name : processes.running_commands(session_id)) {
    SharedHandover handover{name, {}};
    for (const auto& user : processes.command_users(session_id, name)) {
      if (user == session_id) continue;
      if (const auto state = sessions.get_session_state(user); state && state->domain_active) {
        handover.users.push_back(user);
      }
    }
    if (!handover.users.empty()) handovers.push_back(std::move(handover));
  }
  return handovers;
}

std::vector<environments::ProcessManager::Stopping> release_shared_instances(
    const session_registry::SessionManager& sessions, environments::ProcessManager& processes,
    const std::string& session_id, const EnvironmentTurn& /*held*/) {
  std::map<std::string, std::vector<std::string>> unused;
  // The session is also passed as `except`, so the result does not depend on whether its state
  // still says its environment is on. Instances it runs itself are passed over, and no stop is
  // begun for them here.
  for (const auto& [host, name] : processes.remove_user(session_id)) {
    if (host != session_id && !used_by_another(sessions, processes, host, name, session_id)) {
      unused[host].push_back(name);
    }
  }
  std::vector<environments::ProcessManager::Stopping> stopping;
  // Grouped by host, so commands "db" and "web" of one session end in a single begin_stop call.
  for (const auto& [host, names] : unused) {
    logging::logger("quaverlin_lib::domain::environments")
        ->info("Stopping shared command(s) {} of session {}: no session uses them any more", fmt::join(names, ", "),
               host);
    stopping.push_back(processes.begin_stop(host, names));
  }
  return stopping;
}

}  // namespace quaverlin::environment_commands
