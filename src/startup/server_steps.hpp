#pragma once
// The loopback server step of start-up. It never ends start-up: every
// outcome is a log line.

#include "app/app_state.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::startup {

// Starts one loopback server and stores it in its slot, stopping one held
// there already; a failure is the warning "Failed to start <name>: <error>".
void start_loopback_server(app::AppState& state, const ServerStarter& server);

}  // namespace quaverlin::startup
