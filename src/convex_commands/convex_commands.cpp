#include "convex_commands/convex_commands.hpp"

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "convex_device/backend_sync.hpp"
#include "db/app_settings.hpp"
#include "events/event_emitter.hpp"
#include "logging/logger.hpp"

namespace quaverlin::convex_commands {

Result<void> configure_convex(app::AppState& state, const std::string& endpoint, const std::string& device_id) {
  auto connection = convex_device::connect_convex_client(state, endpoint, device_id);
  if (!connection) return fail(AppError::internal("Failed to connect to Convex: " + connection.error()));
  connection->account = convex_device::stored_account_identity(state);
  auto sync = convex_device::backend_sync(state);
  std::optional<convex_device::SyncConnection> replaced;
  {
    std::unique_lock lock(sync->mutex);
    replaced = std::exchange(sync->connection, std::move(*connection));
  }
  // The old client closes outside the lock.
  replaced.reset();
  events::emit_local_event(state.events(), "convex:device_id", device_id);
  (void)convex_device::register_device_key(state, device_id);
  logging::logger("quaverlin_lib::commands::convex")->info("Convex connection established: {}", endpoint);
  return {};
}

std::string get_convex_status(app::AppState& state) {
  auto sync = convex_device::backend_sync(state);
  std::shared_lock lock(sync->mutex);
  return sync->connection ? "connected:" + sync->connection->endpoint : std::string("disconnected");
}

void register_convex_commands(commands::CommandTable& table) {
  using commands::arg;
  table.add(commands::desktop_command("configure_convex", [](app::AppState& s, std::string device_id) {
    return configure_convex(s, convex_device::deployment_url_from_environment(), device_id);
  }, arg<std::string>("device_id")));
  table.add(commands::desktop_command("get_convex_status", [](app::AppState& s) { return get_convex_status(s); }));
  // This installation's device id, made on first need; null while the
  // database is not open (and when it cannot be read, which is logged).
  table.add(commands::desktop_command("get_convex_device_id", [](app::AppState& s) {
    return db::get_substrate_device_id(s.db());
  }));
}

}  // namespace quaverlin::convex_commands
