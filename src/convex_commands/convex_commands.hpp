#pragma once
// The rows of the sync backend's commands: connecting this device and
// reporting the connection. The web remote offers neither.

#include <optional>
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
// current one and registers the device's key for the account that
// set_current_user_identity stored ("_account_identity"). With the sign-in's
// token the connection is authenticated first (a refusal fails the call and
// keeps the old connection). A token that names another user than the
// stored account fails the call before connecting. An account signed out or
// switched before the connection is kept fails the call too: the new
// connection is dropped.
Result<void> configure_convex(app::AppState& state, const std::string& endpoint, const std::string& device_id,
                              const std::optional<std::string>& jwt = std::nullopt);
// "connected:" and the endpoint of the connection held, while it is open;
// "disconnected" otherwise (also once the backend ended it or it was lost).
std::string get_convex_status(app::AppState& state);
// The last registration of the device key, in words for Settings: "published
// for N organisation(s)", or why not; "not registered yet" before any.
std::string get_device_key_status(app::AppState& state);

void register_convex_commands(commands::CommandTable& table);

}  // namespace quaverlin::convex_commands
