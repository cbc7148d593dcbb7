#include "startup/server_steps.hpp"

#include "logging/logger.hpp"

namespace quaverlin::startup {

void start_loopback_server(app::AppState& state, const ServerStarter& server) {
  auto log = logging::logger("quaverlin_lib");
  if ((state.*server.slot)().closed()) {
    log->info("Not starting {}: the program is shutting down", server.name);
    return;
  }
  auto started = (state.*server.slot)().with([&](std::shared_ptr<app::RunningServer>& slot) -> Result<void> {
    if (slot) slot->stop();
    slot.reset();
    auto running = server.start(state);
    if (!running) return fail(running.error());
    slot = std::move(*running);
    return {};
  });
  if (!started) {
    log->warn("Failed to start {}: {}", server.name, started.error().display());
    return;
  }
  log->info("Started {}", server.name);
}

}  // namespace quaverlin::startup
