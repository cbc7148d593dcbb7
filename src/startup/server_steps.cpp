#include "startup/server_steps.hpp"

#include "logging/logger.hpp"

namespace quaverlin::startup {

void start_loopback_server(app::AppState& state, const ServerStarter& server) {
  auto log = logging::logger("quaverlin_lib");
  auto handle = server.start(state);
  if (!handle) {
    log->warn("Failed to start {}: {}", server.name, handle.error().display());
    return;
  }
  const auto port = handle->port;
  (state.*server.slot)().publish(std::move(*handle));
  log->info("Started {} on port {}", server.name, port);
}

void auto_start_web_remote(app::AppState& state, const WebRemoteStarter& start) {
  auto log = logging::logger("quaverlin_lib");
  if (state.web_remote_server().running()) return;
  const auto config = state.settings()->current().web_remote;
  if (!config.enabled || config.username.empty() || config.password.empty()) return;
  if (!start) {
    log->warn("Failed to auto-start web remote server: this program is built without the web remote");
    return;
  }
  // The slot is not held while the server starts: a command that starts or
  // stops the web remote meanwhile is not blocked (and is replaced below).
  auto handle = start(state, config.port, config.username, config.password);
  if (!handle) {
    log->warn("Failed to auto-start web remote server: {}", handle.error().display());
    return;
  }
  state.web_remote_server().publish(std::move(*handle));
  log->info("Web remote server auto-started on port {}", config.port);
}

}  // namespace quaverlin::startup
