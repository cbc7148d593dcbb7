#pragma once
// The server steps of start-up. Neither ever ends start-up: every outcome is
// a log line.

#include "app/app_state.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::startup {

// Starts one loopback server and stores its handle in its slot; a failure is
// the warning "Failed to start <name>: <error>".
void start_loopback_server(app::AppState& state, const ServerStarter& server);

// Starts the web remote when the settings enable it with both credentials
// and it is not running already; logs "Web remote server auto-started on
// port <port>" or "Failed to auto-start web remote server: <error>".
void auto_start_web_remote(app::AppState& state, const WebRemoteStarter& start);

}  // namespace quaverlin::startup
