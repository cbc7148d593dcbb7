#include "environment_commands/environment_commands.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "config_records/sandbox.hpp"
#include "db/environments.hpp"
#include "domains/route_rules.hpp"
#include "domains/session_address.hpp"
#include "environment_commands/dns_conflict.hpp"
#include "environment_commands/environment_records.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environment_commands/init_retry.hpp"
#include "environment_commands/project_tools.hpp"
#include "environment_commands/session_environment.hpp"
#include "environments/process_manager.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/environments.hpp"
#include "events/payloads/sessions.hpp"
#include "logging/logger.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "session_registry/known_session.hpp"
#include "session_registry/session_manager.hpp"
#include "sandbox/launch.hpp"
#include "time/clock.hpp"

namespace quaverlin::environment_commands {
namespace {

using app::AppState;
using commands::arg;
using commands::optional_arg;

Result<std::shared_ptr<domains::DomainSystem>> domain_system(const AppState& state) {
  auto system = state.domains();
  if (!system) return fail(AppError::internal("Certificate manager not initialized"));
  return system;
}

Result<std::vector<db::Environment>> list_environments(AppState& state, std::optional<std::string> project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_environments(*db->pool, project_id ? std::optional<std::string_view>(*project_id) : std::nullopt);
}

Result<db::Environment> get_environment(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_environment(*db->pool, id);
}

Result<db::Environment> create_environment(AppState& state, db::CreateEnvironment environment) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto created = db::insert_environment_row(*db, environment);
  if (!created) return fail(created.error());
  events::emit_event(state.events(), events::names::environments_created, *created);
  return created;
}

Result<db::Environment> update_environment(AppState& state, std::string id, db::UpdateEnvironment update) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto updated = db::update_environment_row(*db, id, update);
  if (!updated) return fail(updated.error());
  events::emit_event(state.events(), events::names::environments_updated, *updated);
  return updated;
}

Result<void> delete_environment(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  if (auto deleted = db::delete_environment_row(*db, id); !deleted) return deleted;
  events::emit_event(state.events(), events::names::environments_deleted,
                     events::payloads::EnvironmentDeletedPayload{id});
  return {};
}

std::vector<environments::LogLine> get_session_logs(AppState& state, std::string session_id) {
  auto processes = state.processes();
  return processes ? processes->get_logs(session_id) : std::vector<environments::LogLine>{};
}

// An id that names no session and holds no logs is no session whose logs
// could be cleared: saying so keeps a mistyped id from reading as done.
// Other windows and web-remote clients hear of the clear and empty theirs.
Result<void> clear_session_logs(AppState& state, std::string session_id) {
  auto processes = state.processes();
  const bool held = processes && !processes->get_logs(session_id).empty();
  if (!held) {
    auto sessions = state.sessions();
    if (!sessions) return fail(AppError::internal("Session manager not initialized"));
    if (!sessions->get_session_state(session_id)) {
      auto known = session_registry::is_known_session(*sessions, session_id);
      if (!known) return fail(known.error());
      if (!*known) return fail(AppError::not_found("Session not found"));
    }
  }
  if (processes) processes->clear_logs(session_id);
  events::emit_event(state.events(), events::names::session_logs_cleared, session_id);
  return {};
}

// Agents run sandboxed under bubblewrap where it can make its namespaces.
bool sandbox_available() { return sandbox::current_sandbox_capability().available; }

config_records::SandboxCapability sandbox_status_of(const sandbox::SandboxCapability& capability) {
  config_records::SandboxCapability status{capability.available, "bubblewrap", std::nullopt};
  if (!capability.available) status.reason = capability.reason;
  return status;
}

config_records::SandboxCapability get_sandbox_status(AppState&) {
  return sandbox_status_of(sandbox::current_sandbox_capability());
}

// There is no account to create here (bubblewrap needs none): the set-up
// probes the sandbox again, so a bubblewrap installed or user namespaces
// switched on since start-up count from now on, and answers that it created
// nothing.
bool sandbox_setup(AppState&) {
  sandbox::refresh_sandbox_capability();
  return false;
}

bool get_network_status(AppState& state) { return state.network_online().load(); }

Result<domains::DomainStatus> get_domain_status(AppState& state) {
  auto system = domain_system(state);
  if (!system) return fail(system.error());
  return (*system)->status(sandbox_available());
}

// A session's address as the views and the session's programs were given it.
struct HandedAddress {
  std::string session_id;
  std::string project_id;
  std::string subdomain;
  std::string url;
};

std::vector<HandedAddress> handed_addresses(AppState& state) {
  std::vector<HandedAddress> handed;
  auto sessions = state.sessions();
  if (!sessions) return handed;
  for (const auto& session : sessions->list_session_states()) {
    if (!session.subdomain) continue;
    handed.push_back(
        {session.id, session.project_id, *session.subdomain, domains::served_session_url(*session.subdomain)});
  }
  return handed;
}

// The addresses name the port the proxy serves on, and a set-up may have
// started it on another one than they were handed out with (443 taken, or
// not bindable without privileges): the views are told each session's new
// address, the project's MCP servers are written again with it, and the
// commands running with the old SESSION_URL say, in their session's log,
// that they need a restart to get it.
void follow_moved_addresses(AppState& state, const std::vector<HandedAddress>& handed) {
  std::set<std::string> projects;
  auto processes = state.processes();
  for (const auto& before : handed) {
    const std::string url = domains::served_session_url(before.subdomain);
    if (url == before.url) continue;
    // The keys of an allocation: the session's name and its address now.
    events::emit_event(state.events(), events::names::sessions_updated,
                       events::payloads::SessionDomainAllocatedPayload{before.session_id, before.subdomain, url});
    if (!before.project_id.empty()) projects.insert(before.project_id);
    if (!processes) continue;
    // In the session's turn: a start under way has its commands running,
    // with the address it read, once the turn is had.
    const auto held = wait_for_environment_turn(before.session_id);
    for (const auto& name : processes->running_commands(before.session_id)) {
      environments::LogLine line{time::now_rfc3339(), "exit", name,
                                 fmt::format("Runs with SESSION_URL {}, but local domains now answer at {}: restart "
                                             "the session's start-up commands to give it the new address",
                                             before.url, url)};
      processes->append_log(before.session_id, line);
      events::emit_event(state.events(), events::names::session_log, SessionLogPayload{before.session_id, line});
    }
  }
  for (const auto& project_id : projects) mcp_server_commands::resync_mcp_servers_after_env_change(state, project_id);
}

Result<domains::DomainStatus> setup_domain_system(AppState& state) {
  auto system = domain_system(state);
  if (!system) return fail(system.error());
  const auto handed = handed_addresses(state);
  std::string manual_steps;
  // A set-up is the moment the user fixed the machine: its status reads a
  // fresh sandbox probe too.
  auto status = (*system)->setup(sandbox::refresh_sandbox_capability().available, &manual_steps);
  // A set-up that failed may have stopped the proxy that served before.
  follow_moved_addresses(state, handed);
  if (!status) return fail(status.error());
  if (!manual_steps.empty()) {
    logging::logger("quaverlin_lib::domains")->warn("Domain set-up needs these steps as root:\n{}", manual_steps);
    // Nothing was changed on the machine: the answer says what to run.
    status->manual_steps = std::move(manual_steps);
  }
  events::emit_event(state.events(), events::names::domains_status_changed, *status);
  return status;
}

Result<void> add_domain_route(AppState& state, std::string subdomain, std::string target_host,
                              std::uint16_t target_port) {
  if (auto valid = domains::check_route_subdomain(subdomain); !valid) return valid;
  if (auto allowed = domains::check_route_target(target_host, state.settings()->current().sandbox.domain_route_hosts);
      !allowed) {
    return allowed;
  }
  auto system = domain_system(state);
  if (!system) return fail(system.error());
  (*system)->add_route(subdomain, target_host, target_port);
  return {};
}

Result<void> remove_domain_route(AppState& state, std::string subdomain) {
  auto system = domain_system(state);
  if (!system) return fail(system.error());
  (*system)->remove_route(subdomain);
  return {};
}

std::vector<domains::DomainRouteInfo> list_domain_routes(AppState& state) {
  auto system = state.domains();
  return system ? system->list_routes() : std::vector<domains::DomainRouteInfo>{};
}

Result<domains::CertificateInfo> generate_certificate(AppState& state, std::vector<std::string> domains) {
  auto system = domain_system(state);
  if (!system) return fail(system.error());
  return (*system)->generate_certificate(domains);
}

}  // namespace

void register_environment_commands(commands::CommandTable& table) {
  table.add(commands::command("list_environments", &list_environments, optional_arg<std::string>("project_id")));
  table.add(commands::command("get_environment", &get_environment, arg<std::string>("id")));
  table.add(commands::command("create_environment", &create_environment, arg<db::CreateEnvironment>("environment")));
  table.add(commands::command("update_environment", &update_environment, arg<std::string>("id"),
                              arg<db::UpdateEnvironment>("update")));
  table.add(commands::command("delete_environment", &delete_environment, arg<std::string>("id")));
  table.add(commands::command("get_session_logs", &get_session_logs, arg<std::string>("session_id")));
  table.add(commands::command("clear_session_logs", &clear_session_logs, arg<std::string>("session_id")));
  table.add(commands::command(
      "retry_init_commands",
      [](AppState& state, std::string session_id) { return retry_init_commands(state, session_id); },
      arg<std::string>("session_id")));
  table.add(commands::command("get_sandbox_status", &get_sandbox_status));
  table.add(commands::desktop_command("sandbox_setup", &sandbox_setup));
  table.add(commands::command("get_network_status", &get_network_status));
  table.add(commands::command("get_domain_status", &get_domain_status));
  // It changes this machine as root, asking for the administrator on its
  // screen: asked for from this machine's window only.
  table.add(commands::desktop_command("setup_domain_system", &setup_domain_system));
  table.add(commands::command("add_domain_route", &add_domain_route, arg<std::string>("subdomain"),
                              arg<std::string>("target_host"), arg<std::uint16_t>("target_port")));
  table.add(commands::command("remove_domain_route", &remove_domain_route, arg<std::string>("subdomain")));
  table.add(commands::command("list_domain_routes", &list_domain_routes));
  table.add(commands::command("generate_certificate", &generate_certificate,
                              arg<std::vector<std::string>>("domains")));
  table.add(commands::command(
      "detect_project_tools",
      [](AppState& state, std::string project_id) { return detect_project_tools(state, project_id); },
      arg<std::string>("project_id")));
  table.add(commands::command("diagnose_dns_conflict", [](AppState&) { return diagnose_dns_conflict(); }));
  // It stops a system service as root: asked for from this machine's window only.
  table.add(commands::desktop_command(
      "stop_conflicting_service",
      [](AppState&, std::string service_name) { return stop_conflicting_service(service_name); },
      arg<std::string>("service_name")));
  register_session_environment_commands(table);
}

}  // namespace quaverlin::environment_commands
