#include "application/environment_wiring.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "application/port_variable.hpp"
#include "application/session_exit_watch.hpp"
#include "domains/domain_system.hpp"
#include "environment_commands/environment_records.hpp"
#include "environments/process_manager.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "logging/logger.hpp"
#include "platform/exit_watchdog.hpp"

namespace quaverlin::application {

void install_process_manager(app::AppState& state) {
  // The exit watchdog is forked now, before any command or terminal starts:
  // forked at the first one, it left that one unwatched until it was there.
  (void)platform::ExitWatchdog::instance();
  environments::ProcessManagerOptions options;
  options.on_line = [events = state.shared_events()](const std::string& session_id, const environments::LogLine& line) {
    events::emit_event(*events, events::names::session_log, environment_commands::SessionLogPayload{session_id, line});
  };
  // A notice per session whose last managed process ended by itself; the
  // watcher reads them one after the other.
  auto exits = std::make_shared<SessionExitChannel>();
  options.on_session_exited = [exits](const std::string& session_id) { (void)exits->try_send(session_id); };
  state.publish_processes(std::make_shared<environments::ProcessManager>(std::move(options)));
  watch_session_process_exits(state, std::move(exits));
}

void start_local_domain_system(app::AppState& state) {
  auto log = logging::logger("quaverlin_lib");
  const auto data_dir = state.data_dir();
  if (data_dir.empty()) return;
  // The ports the environment chooses, or the usual ones.
  domains::DomainPorts ports;
  ports.dns = port_from_variable("QUAVERLIN_DNS_PORT", ports.dns);
  if (std::getenv("QUAVERLIN_PROXY_PORT") != nullptr) {
    ports.proxy = {port_from_variable("QUAVERLIN_PROXY_PORT", ports.proxy.empty() ? 8443 : ports.proxy.front())};
  }
  auto system = std::make_shared<domains::DomainSystem>(state.runtime().io(), data_dir, std::move(ports));
  state.publish_domains(system);
  auto started = system->start_if_configured();
  if (!started) {
    log->error("Failed to auto-start the local domain system: {}", started.error().display());
  } else if (*started) {
    log->info("Domain system previously configured, auto-started DNS + proxy");
  } else {
    log->info("Domain system not yet configured, skipping auto-start");
  }
}

void add_environment_hooks(startup::StartupHooks& hooks) { hooks.local_services.push_back(start_local_domain_system); }

}  // namespace quaverlin::application
