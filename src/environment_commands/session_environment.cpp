#include "environment_commands/session_environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app_state.hpp"
#include "commands/after_answer.hpp"
#include "commands/command_row.hpp"
#include "db/environments.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "domains/session_address.hpp"
#include "environment_commands/environment_records.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environment_commands/shared_commands.hpp"
#include "environment_commands/workspace_path.hpp"
#include "environments/process_manager.hpp"
#include "environments/version_manager_env.hpp"
#include "environments/worktree_trust.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/environments.hpp"
#include "events/payloads/sessions.hpp"
#include "files/folders_without_links.hpp"
#include "logging/logger.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "projects/kept_project_config.hpp"
#include "runtime/keyed_mutex.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/domain_binding.hpp"
#include "session_registry/known_session.hpp"
#include "session_registry/project_sessions.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "platform/port_claims.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "text/slug.hpp"
#include "time/clock.hpp"

namespace quaverlin::environment_commands {
namespace {

using app::AppState;
using commands::arg;
using commands::optional_arg;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::environments"); }


Result<std::shared_ptr<session_registry::SessionManager>> registry(const AppState& state) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  return sessions;
}

// The project a session's environment belongs to: its environment's project
// when it is bound to one, else its own.
Result<std::string> session_project(const db::DbHandle& db, const db::SessionRecord& session) {
  if (session.environment_id.empty()) return session.project_id;
  auto environment = db::fetch_environment(*db.pool, session.environment_id);
  if (!environment) return fail(environment.error());
  return environment->project_id;
}

// Gives a session without a whole domain one: the name it has, else the one
// a new session of the project gets, made unique, and the lowest free port,
// both stored under the write lock, then kept in the registry.
Result<db::SessionDomain> allocate_session_domain(session_registry::SessionManager& sessions, const db::DbHandle& db,
                                                  const db::SessionRecord& session, std::string_view project_name) {
  const std::string wanted =
      session.subdomain ? *session.subdomain
                        : session_registry::session_subdomain(session.branch_name, session.id, project_name);
  auto domain = db::assign_unique_session_domain(db, session.id, wanted);
  if (!domain) return fail(domain.error());
  sessions.update_session(session.id, [&](db::SessionRecord& record) {
    record.subdomain = domain->subdomain;
    record.assigned_port = domain->port;
  });
  logging::logger("quaverlin_lib::acp::session::domains")
      ->info("Allocated domain for existing session {}: {} port {}", session.id, domain->subdomain, domain->port);
  // Its sandboxed agents already running reach the new port too.
  terminal_commands::open_session_port_to_sandboxes(session.id, static_cast<std::uint16_t>(domain->port));
  return domain;
}

// The names renamed sessions had while their environments ran, by session.
struct FormerName {
  std::string subdomain;
  std::uint16_t port = 0;
};
struct FormerNames {
  std::mutex mutex;
  std::map<std::string, std::vector<FormerName>, std::less<>> by_session;
};
FormerNames& former_names() {
  static FormerNames names;
  return names;
}

// Route names compare without case.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The names sessions other than `session_id` are still routed under.
std::vector<std::string> former_names_of_others(std::string_view session_id) {
  auto& names = former_names();
  std::lock_guard lock(names.mutex);
  std::vector<std::string> taken;
  for (const auto& [id, kept] : names.by_session) {
    if (id == session_id) continue;
    for (const auto& name : kept) taken.push_back(name.subdomain);
  }
  return taken;
}

// A line of the session's log, and the event that shows it.
void record_exit_line(AppState& state, environments::ProcessManager& processes, const std::string& session_id,
                      const std::string& name, std::string text) {
  environments::LogLine line{time::now_rfc3339(), "exit", name, std::move(text)};
  processes.append_log(session_id, line);
  events::emit_event(state.events(), events::names::session_log, SessionLogPayload{session_id, line});
}

void record_failure_line(AppState& state, environments::ProcessManager& processes, const std::string& session_id,
                         const std::string& name, const std::string& error) {
  record_exit_line(state, processes, session_id, name, "Failed to start '" + name + "': " + error);
}

bool environment_on(const session_registry::SessionManager& sessions, const std::string& session_id) {
  const auto session = sessions.get_session_state(session_id);
  return session && session->domain_active;
}

// A start that takes over a shared instance whose session ended, in a
// session whose environment is on and runs the rest of what it started: only
// the project's shared commands start, and nothing else of the environment
// changes (its logs, its routes and its names stay). The other sessions that
// used the ended instance, those still on, use the new one too.
struct TakeOver {
  const std::vector<std::string>& users;
};

Result<std::string> start_environment(AppState& state, const std::string& session_id,
                                      const std::optional<std::vector<std::string>>& command_names,
                                      const TakeOver* take_over) {
  const auto held = wait_for_environment_turn(session_id);
  auto sessions = registry(state);
  if (!sessions) return fail(sessions.error());
  auto session = (*sessions)->get_session_state(session_id);
  if (!session) return fail(AppError::not_found("Session not found"));
  if (take_over && !session->domain_active) {
    return fail(AppError::invalid_operation("The session's environment is off"));
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project_id = session_project(*db, *session);
  if (!project_id) return fail(project_id.error());
  auto project = db::fetch_project(*db->pool, *project_id);
  if (!project) return fail(project.error());
  auto kept = projects::read_kept_project_config_or_default(project->path);
  if (!kept) return fail(kept.error());
  const projects::KeptProjectConfig config = std::move(*kept);

  auto found_worktree = require_session_workspace_path(state, session_id);
  if (!found_worktree) return fail(found_worktree.error());
  const auto worktree = *found_worktree;
  std::error_code ec;

  std::vector<project_config::ProjectConfigCommand> commands;
  for (const auto& command : config->commands) {
    if (command.type != project_config::kStartupCommandType) continue;
    if (take_over && !is_shared_startup_command(command)) continue;
    if (command_names && std::find(command_names->begin(), command_names->end(), command.name) == command_names->end()) {
      continue;
    }
    commands.push_back(command);
  }
  // A name that is no start-up command of the project (renamed, mistyped)
  // starts nothing: said so, not answered as started.
  if (command_names) {
    std::vector<std::string> unknown;
    for (const auto& name : *command_names) {
      if (std::none_of(commands.begin(), commands.end(), [&](const auto& c) { return c.name == name; })) {
        unknown.push_back(name);
      }
    }
    if (!unknown.empty()) {
      return fail(AppError::not_found(
          fmt::format("No start-up command of the project is named {}", fmt::join(unknown, ", "))));
    }
  }

  // The worktree's mise and direnv files, looked for once: the consent's
  // check below and the trust before the commands run act on the same files
  // (one that appears in between stays untrusted).
  std::vector<environments::DetectedManager> to_trust;
  if (!commands.empty()) {
    // A review of a fork's pull request stands on code from outside the
    // project: nothing of it runs, whatever the project's consent.
    if (!session_registry::session_code_may_run(*session)) {
      return fail(AppError::invalid_operation(session_registry::fork_review_refusal("the fork's start-up commands")));
    }
    to_trust = environments::managers_needing_trust(worktree);
    // The project's start-up commands are code that came with its
    // repository: they run only with the project's consent, checked before
    // anything of the session's environment changes.
    auto consent = session_registry::read_project_code_consent(*db->pool, *project_id, *config);
    if (!consent) return fail(consent.error());
    if (!consent->granted) {
      return fail(AppError::invalid_operation(session_registry::code_consent_refusal("The project's start-up commands")));
    }
    // The worktree's mise and direnv files are trusted below: each must be
    // content the consent approved.
    if (auto trust = environments::check_worktree_trust(session_registry::DbProjectConsent(state.shared_db()),
                                                        *project_id, worktree, to_trust);
        !trust) {
      return fail(AppError::invalid_operation(trust.error().text()));
    }
  }

  // The commands' logs folder comes first: nothing is routed for a start
  // that cannot log. A ".zorv" the repository tracks as a link, or one an
  // agent planted, would have the logs written wherever it points.
  const auto logs = worktree / ".zorv" / "logs";
  if (!commands.empty() && state.processes()) {
    if (auto made = files::create_folders_without_links(worktree, std::filesystem::path(".zorv") / "logs"); !made) {
      return fail(AppError::internal("Failed to create logs directory: " + made.error().display()));
    }
  }

  // A session made before the project became a web application (its
  // configuration changed since, by the user or a teammate) gets its domain
  // at its first start, as a new session gets it when it is made.
  std::optional<db::SessionDomain> allocated;
  if (config->web_app && (!session->subdomain || !session->assigned_port)) {
    auto domain = allocate_session_domain(**sessions, *db, *session, project->name);
    if (!domain) return fail(domain.error());
    session->subdomain = domain->subdomain;
    session->assigned_port = domain->port;
    allocated = std::move(*domain);
  }
  // The session's own port, web application or not; none, and PORT is unset.
  std::optional<std::uint16_t> port;
  if (session->assigned_port) port = static_cast<std::uint16_t>(*session->assigned_port);
  // A start with nothing of the session running starts every command under
  // the session's name now: the names it had before it was renamed go.
  if (auto processes = state.processes();
      !take_over && (!processes || processes->running_commands(session_id).empty())) {
    drop_former_session_names(state, session_id);
  }
  std::optional<std::string> subdomain;
  std::optional<std::string> url;
  if (config->web_app) {
    subdomain = session->subdomain;
    url = domains::served_session_url(*subdomain);
    if (allocated) {
      events::emit_event(state.events(), events::names::sessions_updated,
                         events::payloads::SessionDomainAllocatedPayload{session_id, *subdomain, *url});
    }
    // The port was free when it was handed out; a program that took it since
    // would receive the session's name.
    if (auto processes = state.processes(); !take_over && !commands.empty() && processes &&
                                            processes->running_commands(session_id).empty() &&
                                            platform::is_tcp_port_listened(*port)) {
      return fail(AppError::environmental(fmt::format(
          "Port {} of session {} is in use by another program: stop that program, then start the session's "
          "start-up commands again",
          *port, session_id)));
    }
    if (auto system = state.domains()) {
      system->add_route(*subdomain, "127.0.0.1", *port);
      log()->info("Added domain routes for session {}: {}.zorv -> localhost:{}", session_id, *subdomain, *port);
    }
  }

  auto processes = state.processes();
  environments::EnvVars tool_env;
  if (!commands.empty() && processes) {
    // With the consent checked above: the worktree's mise and direnv
    // configurations are trusted, then the commands get the tool folders and
    // versions the worktree's version managers pin.
    environments::trust_worktree_version_managers(session_registry::DbProjectConsent(state.shared_db()), *project_id,
                                                  worktree, to_trust);
    auto resolved = environments::resolve_version_manager_env(
        environments::shared_version_manager_cache(), worktree,
        {std::make_shared<session_registry::DbProjectConsent>(state.shared_db()), *project_id});
    if (!resolved.vars.empty()) {
      std::string names;
      for (const auto manager : resolved.managers) {
        if (!names.empty()) names += ", ";
        names += environments::version_manager_name(manager);
      }
      log()->info("Resolved {} env vars from [{}] for session domain processes", resolved.vars.size(), names);
    }
    tool_env = std::move(resolved.vars);
  }
  std::size_t runnable = 0;
  std::size_t started_count = 0;
  std::optional<AppError> first_failure;
  // Held until the session's environment is stored as on: a stop of
  // another session meanwhile counts this one among the users of what it
  // joined.
  std::optional<EnvironmentTurn> shared_turn;
  if (processes && std::ranges::any_of(commands, is_shared_startup_command)) {
    shared_turn.emplace(wait_for_shared_commands_turn(*project_id));
  }
  if (!commands.empty() && processes) {
    if (!take_over) {
      processes->clear_logs(session_id);
      events::emit_event(state.events(), events::names::session_logs_cleared, session_id);
    }
    logging::logger("quaverlin_lib::process")->info("Prepared logs directory: {}", logs.string());
    // The other users of an instance taken over use the one now serving.
    const auto add_users = [&](const std::string& host, const std::string& name) {
      if (!take_over) return;
      for (const auto& user : take_over->users) {
        if (user != session_id && environment_on(**sessions, user)) processes->add_user(host, name, user);
      }
    };
    for (const auto& command : commands) {
      if (command.command.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      ++runnable;
      const bool shared = is_shared_startup_command(command);
      if (shared) {
        // One instance serves the project: one that another session uses
        // is joined rather than started twice.
        if (auto host = shared_instance_in_use(**sessions, *processes, *project_id, command.name, session_id);
            host && processes->add_user(*host, command.name, session_id)) {
          ++started_count;
          add_users(*host, command.name);
          log()->info("Session {} uses the project's instance of '{}' running in session {}", session_id,
                      command.name, *host);
          continue;
        }
        // One left running in a session that is off, and that no session
        // uses any more, gives way.
        for (const auto& other : idle_sessions_running(**sessions, *processes, *project_id, command.name, session_id)) {
          processes->stop(other, command.name);
        }
      }
      // A new start replaces the command's running instance.
      processes->stop(session_id, command.name);
      environments::ManagedCommand managed;
      managed.session_id = session_id;
      managed.command_name = command.name;
      managed.spec.program = "sh";
      managed.spec.args = {"-c", command.command};
      managed.spec.cwd = worktree;
      managed.spec.env = tool_env;
      if (port) {
        managed.spec.env["PORT"] = std::to_string(*port);
      } else {
        managed.spec.env_remove.push_back("PORT");  // not this program's own
      }
      if (url) managed.spec.env["SESSION_URL"] = *url;
      managed.log_root = worktree;
      managed.log_dir = logs;
      if (auto started = processes->start(std::move(managed)); !started) {
        log()->error("Failed to start command '{}' for session {}: {}", command.name, session_id,
                     started.error().display());
        record_failure_line(state, *processes, session_id, command.name, started.error().text());
        if (!first_failure) first_failure = started.error();
        continue;
      }
      ++started_count;
      if (shared) {
        processes->add_user(session_id, command.name, session_id);
        add_users(session_id, command.name);
      }
      log()->info("Started command '{}' for session {}: {}", command.name, session_id, command.command);
    }
    log()->info("Started {} command(s) for session {} (logs at {})", started_count, session_id, logs.string());
  }
  // Nothing runs: no address is handed out and nothing is marked running,
  // since no end of a command would ever take it back.
  // (A take-over leaves the route to what else runs.)
  if (runnable > 0 && started_count == 0 && first_failure) {
    if (auto system = state.domains(); !take_over && system && subdomain) {
      system->remove_route_to(*subdomain, *port);
    }
    return fail(AppError::environmental(
        fmt::format("None of the session's start-up commands started: {}", first_failure->text())));
  }

  if (auto stored = session_registry::set_session_domain_active(**sessions, session_id, true); !stored) {
    return fail(stored.error());
  }
  events::emit_event(state.events(), events::names::sessions_updated,
                     events::payloads::SessionDomainPayload{session_id, true, subdomain, url});
  log()->info("Started commands for session {} (web_app={})", session_id, config->web_app);
  events::emit_event(state.events(), events::names::environments_shared_commands_changed,
                     events::payloads::SharedCommandsChangedPayload{*project_id});
  // The project's MCP servers may name the session's PORT and SESSION_URL.
  if (config->web_app) mcp_server_commands::resync_mcp_servers_after_env_change(state, *project_id);
  // An address whose proxy is not running refuses connections: the answer
  // says so instead of handing it out.
  if (auto system = state.domains(); !take_over && url && !(system && system->proxy_serving())) {
    return fail(AppError::environmental(fmt::format(
        "The session's environment started on port {}, but local domains are not running, so {} does not answer "
        "yet: set up local domains to reach it",
        *port, *url)));
  }
  return url.value_or("");
}

}  // namespace

Result<std::string> start_session_environment(AppState& state, const std::string& session_id,
                                              const std::optional<std::vector<std::string>>& command_names) {
  return start_environment(state, session_id, command_names, nullptr);
}

void hand_over_shared_commands(AppState& state, const db::SessionRecord& ended,
                               const std::vector<SharedHandover>& handovers) {
  auto sessions = state.sessions();
  auto processes = state.processes();
  if (!sessions || !processes) return;
  const std::string& ended_session = ended.id;
  const std::string ended_as = ended.title && !ended.title->empty() ? "'" + *ended.title + "'" : ended.id;
  for (const auto& handover : handovers) {
    const std::string& name = handover.command_name;
    std::optional<AppError> failure;
    bool started = false;
    for (const auto& user : handover.users) {
      if (!environment_on(*sessions, user)) continue;
      const TakeOver take_over{handover.users};
      auto result = start_environment(state, user, std::vector<std::string>{name}, &take_over);
      if (result) {
        started = true;
        log()->info("Session {} runs the shared command '{}' now that session {}, which ran it, ended", user, name,
                    ended_session);
        break;
      }
      // One that stopped meanwhile gives way to the next.
      if (!environment_on(*sessions, user)) continue;
      log()->warn("The shared command '{}' of session {}, which ended, did not start again in session {}: {}", name,
                  ended_session, user, result.error().display());
      failure = std::move(result.error());
      break;
    }
    if (started || !failure) continue;
    for (const auto& user : handover.users) {
      if (!environment_on(*sessions, user)) continue;
      record_exit_line(state, *processes, user, name,
                       fmt::format("'{}' ended with session {}, which ran it: restart this session's environment",
                                   name, ended_as));
    }
  }
}

Result<void> stop_session_environment(AppState& state, const std::string& session_id) {
  const auto held = wait_for_environment_turn(session_id);
  auto registered = registry(state);
  if (!registered) return fail(registered.error());
  auto& sessions = *registered;
  auto session = sessions->get_session_state(session_id);
  if (!session) {
    // A closed session runs nothing that could be stopped; an unknown id
    // is no session at all.
    auto known = session_registry::is_known_session(*sessions, session_id);
    if (!known) return fail(known.error());
    if (!*known) return fail(AppError::not_found("Session not found"));
    return {};
  }
  std::string project_id = session->project_id;
  const auto db = state.db().try_get();
  bool project_read = false;
  auto read_project = [&] {
    if (!db || std::exchange(project_read, true)) return;
    if (auto found = session_project(*db, *session)) project_id = *found;
  };
  // The shared instances this session runs or uses: one still used by
  // another session with its environment on keeps running, one that no
  // session uses any more ends, wherever it runs. The project is read only
  // for those.
  std::set<std::string> keep;
  std::vector<environments::ProcessManager::Stopping> stopping;
  std::optional<EnvironmentTurn> shared_turn;
  if (auto processes = state.processes()) {
    const auto own = processes->running_commands(session_id);
    if (!processes->used_by(session_id).empty() || std::ranges::any_of(own, [&](const std::string& name) {
          return !processes->command_users(session_id, name).empty();
        })) {
      read_project();
      shared_turn.emplace(wait_for_shared_commands_turn(project_id));
      stopping = release_shared_instances(*sessions, *processes, session_id, *shared_turn);
      // Its own, kept only while the project's configuration still shares them.
      std::vector<std::string> still_used;
      for (const auto& name : processes->running_commands(session_id)) {
        if (used_by_another(*sessions, *processes, session_id, name, session_id)) still_used.push_back(name);
      }
      if (!still_used.empty() && db) {
        if (auto project = db::fetch_project(*db->pool, project_id)) {
          if (auto config = projects::read_kept_project_config_or_default(project->path)) {
            for (const auto& command : (*config)->commands) {
              if (is_shared_startup_command(command) && std::ranges::find(still_used, command.name) != still_used.end()) {
                keep.insert(command.name);
              }
            }
          }
        }
      }
    }
    std::vector<std::string> names;
    for (const auto& name : processes->running_commands(session_id)) {
      if (!keep.contains(name)) names.push_back(name);
    }
    stopping.push_back(processes->begin_stop(session_id, names));
  }
  // While the commands end: their route goes, the domain is stored as off
  // and told so, and the project's MCP servers learn of it. The answer
  // waits for both the end and the row. The commands no longer count as
  // running from the signal on, so what the events tell already holds.
  // Only a session with a whole binding (name and port) can have routed its
  // name: another session may hold the same name and keep its route.
  if (session->subdomain && session->assigned_port) {
    if (auto system = state.domains()) {
      system->remove_route_to(*session->subdomain, static_cast<std::uint16_t>(*session->assigned_port));
      log()->info("Removed domain routes for session {}: {}.zorv", session_id, *session->subdomain);
    }
  }
  drop_former_session_names(state, session_id);
  if (auto stored = session_registry::set_session_domain_active(*sessions, session_id, false); !stored) return stored;
  read_project();
  events::emit_event(state.events(), events::names::sessions_updated,
                     events::payloads::SessionDomainActivePayload{session_id, false});
  events::emit_event(state.events(), events::names::environments_shared_commands_changed,
                     events::payloads::SharedCommandsChangedPayload{project_id});
  mcp_server_commands::resync_mcp_servers_after_env_change(state, project_id);
  if (!stopping.empty()) {
    for (auto& ending : stopping) ending.wait();
    // The ended commands' records (their files, pipes and buffers) are
    // freed once the answer is on its way.
    commands::AfterAnswer::leave([ended = std::move(stopping)]() mutable { auto gone = std::move(ended); });
  }
  log()->info("Stopped domain for session {}", session_id);
  return {};
}

Result<bool> is_session_domain_active(AppState& state, const std::string& session_id) {
  auto sessions = registry(state);
  if (!sessions) return fail(sessions.error());
  auto session = (*sessions)->get_session_state(session_id);
  if (!session) {
    auto known = session_registry::is_known_session(**sessions, session_id);
    if (!known) return fail(known.error());
    if (!*known) return fail(AppError::not_found("Session not found"));
    return false;  // closed: its domain was stopped with it
  }
  if (session->subdomain && session->assigned_port) return session->domain_active;
  // A session without an address of its own is on while what its start ran
  // still runs: its own commands, or a shared instance it joined.
  if (!session->domain_active) return false;
  auto processes = state.processes();
  return processes && (!processes->running_commands(session_id).empty() || !processes->used_by(session_id).empty());
}

Result<void> allocate_project_domains(AppState& state, const std::string& project_id) {
  auto sessions = registry(state);
  if (!sessions) return fail(sessions.error());
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(AppError::not_found("Project not found: " + project_id));

  std::vector<events::payloads::SessionDomainAllocatedPayload> allocated;
  for (const auto& listed : (*sessions)->list_session_states()) {
    if (listed.environment_id.empty()) continue;
    // Looked at again in the session's turn: a start in progress may be
    // giving it its domain.
    const auto held = wait_for_environment_turn(listed.id);
    const auto session = (*sessions)->get_session_state(listed.id);
    // Only sessions without a domain get one: a session whose server runs on
    // its port keeps it (a new port would leave its route and server behind,
    // and hand the old port to the next session).
    if (!session || (session->subdomain && session->assigned_port)) continue;
    auto environment = db::fetch_environment(*db->pool, session->environment_id);
    if (!environment || environment->project_id != project_id) continue;
    auto domain = allocate_session_domain(**sessions, *db, *session, project->name);
    if (!domain) return fail(domain.error());
    allocated.push_back({session->id, domain->subdomain, domains::served_session_url(domain->subdomain)});
  }
  for (const auto& payload : allocated) events::emit_event(state.events(), events::names::sessions_updated, payload);
  return {};
}

Result<std::vector<events::payloads::SharedCommandStatus>> get_shared_commands_status(AppState& state,
                                                                                    const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(AppError::not_found("Project not found: " + project_id));
  auto config = projects::read_kept_project_config_or_default(project->path);
  if (!config) return fail(config.error());
  std::vector<std::string> shared;
  for (const auto& command : (*config)->commands) {
    if (is_shared_startup_command(command)) shared.push_back(command.name);
  }
  std::vector<events::payloads::SharedCommandStatus> statuses;
  if (shared.empty()) return statuses;
  auto sessions = state.sessions();
  auto processes = state.processes();
  // Which session of the project runs each shared command, if any.
  std::map<std::string, std::string> running_in;
  if (sessions && processes) {
    for (const auto& id : session_registry::collect_project_session_ids(sessions->list_session_states(), project_id)) {
      for (const auto& name : processes->running_commands(id)) running_in.try_emplace(name, id);
    }
  }
  for (const auto& name : shared) {
    events::payloads::SharedCommandStatus status{name, false, std::nullopt, std::nullopt};
    if (auto found = running_in.find(name); found != running_in.end()) {
      status.running = true;
      status.running_in_session_id = found->second;
      if (auto session = sessions->get_session_state(found->second)) status.running_in_session_title = session->title;
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

void register_session_environment_commands(commands::CommandTable& table) {
  table.add(commands::command(
      "get_shared_commands_status",
      [](AppState& state, std::string project_id) { return get_shared_commands_status(state, project_id); },
      arg<std::string>("project_id")));
  table.add(commands::command(
      "start_session_domain",
      [](AppState& state, std::string session_id, std::optional<std::vector<std::string>> names) {
        return start_session_environment(state, session_id, names);
      },
      arg<std::string>("session_id"), optional_arg<std::vector<std::string>>("command_names")));
  table.add(commands::command(
      "stop_session_domain",
      [](AppState& state, std::string session_id) { return stop_session_environment(state, session_id); },
      arg<std::string>("session_id")));
  table.add(commands::command(
      "is_session_domain_active",
      [](AppState& state, std::string session_id) { return is_session_domain_active(state, session_id); },
      arg<std::string>("session_id")));
  table.add(commands::command(
      "allocate_project_domains",
      [](AppState& state, std::string project_id) { return allocate_project_domains(state, project_id); },
      arg<std::string>("project_id")));
}

void keep_former_session_name(const std::string& session_id, const std::string& former, const std::string& current,
                              std::uint16_t port) {
  // No other session is given a name kept here: it would lead to this
  // session's server.
  static std::once_flag told_database;
  std::call_once(told_database, [] { db::set_routed_former_names(&former_names_of_others); });
  auto& names = former_names();
  std::lock_guard lock(names.mutex);
  auto& kept = names.by_session[session_id];
  std::erase_if(kept, [&](const FormerName& name) {
    return same_name(name.subdomain, former) || same_name(name.subdomain, current);
  });
  if (!same_name(former, current)) kept.push_back(FormerName{former, port});
  if (kept.empty()) names.by_session.erase(session_id);
}

void drop_former_session_names(AppState& state, const std::string& session_id) {
  std::vector<FormerName> dropped;
  {
    auto& names = former_names();
    std::lock_guard lock(names.mutex);
    auto found = names.by_session.find(session_id);
    if (found == names.by_session.end()) return;
    dropped = std::move(found->second);
    names.by_session.erase(found);
  }
  auto system = state.domains();
  if (!system) return;
  for (const auto& name : dropped) {
    system->remove_route_to(name.subdomain, name.port);
    log()->info("Removed the former domain route of session {}: {}.zorv", session_id, name.subdomain);
  }
}

// A stop tells the environment is off while its commands still end, so a
// start asked meanwhile (another client acting on that news) waits for them
// to be gone before it clears their logs and starts them again on the same
// port.
EnvironmentTurn wait_for_environment_turn(std::string_view session_id) {
  static runtime::KeyedMutex<std::string> turns;
  return turns.lock(std::string(session_id));
}

}  // namespace quaverlin::environment_commands
