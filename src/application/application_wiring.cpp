#include "application/application_wiring.hpp"

#include <memory>

#include "agents/agent_start.hpp"
#include "application/session_wiring.hpp"
#include "session_registry/session_manager.hpp"
#include "startup_migration/startup_migration_commands.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/remote_commands.hpp"

namespace quaverlin::application {

void install_application_slots(app::AppState& state, const std::filesystem::path& data_dir) {
  auto sessions = std::make_shared<session_registry::SessionManager>(data_dir, state.shared_db());
  sessions->set_app_handle(state.shared_events());
  state.publish_sessions(std::move(sessions));

  auto terminals = std::make_shared<terminal::PtyManager>();
  terminals->set_app(&state.events());
  terminals->set_hooks(agents::agent_pty_hooks(&state.db()));
  state.publish_terminals(std::move(terminals));
}

startup::StartupHooks application_startup_hooks(bool headless) {
  startup::StartupHooks hooks;
  if (headless) {
    // No window is attached to answer the migration preflight.
    hooks.settle_startup_migration = startup_migration::settle_startup_migration_without_front_end;
    // Headless, the web remote is the front end: it starts before the
    // migration gate so that a failed migration can be settled through it.
    hooks.early_front_ends.push_back(web_remote::start_web_remote_if_enabled);
  }
  hooks.auto_start_web_remote = web_remote::start_web_remote_if_enabled;
  add_session_startup(hooks);
  return hooks;
}

}  // namespace quaverlin::application
