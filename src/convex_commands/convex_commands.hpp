#pragma once
// The rows of the sync backend's commands: connecting this device and
// reporting the connection. The web remote offers neither.

#include <string>

#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}
namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::convex_commands {

// Connects to `endpoint` for `device_id`, keeps the connection as the
// current one and registers the device's key.
Result<void> configure_convex(app::AppState& state, const std::string& endpoint, const std::string& device_id);
// "disconnected", or "connected:" and the endpoint.
std::string get_convex_status(app::AppState& state);

void register_convex_commands(commands::CommandTable& table);

}  // namespace quaverlin::convex_commands
