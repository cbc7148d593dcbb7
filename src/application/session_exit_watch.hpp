#pragma once
// When the last managed process of a session (its environment's start-up and
// shared commands) has ended by itself, the session's domain is taken down:
// its DNS and proxy routes go, it is marked inactive in memory, in the
// database and in the front end, and its project's MCP servers are written
// into the agents again. One watcher handles these notices, in order.

#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "runtime/channel.hpp"

namespace quaverlin::application {

using SessionExitChannel = runtime::Channel<std::string>;

// Handles one notice completely (the steps above); never fails.
void deactivate_exited_session(app::AppState& state, const std::string& session_id);

// Starts the watcher on a thread of the runtime; it reads `notices` until
// the runtime stops or the channel is closed.
void watch_session_process_exits(app::AppState& state, std::shared_ptr<SessionExitChannel> notices);

}  // namespace quaverlin::application
