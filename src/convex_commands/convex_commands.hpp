#pragma once
// The rows of the sync backend's commands: connecting this device and
// reporting the connection. The web remote offers neither.

#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}
namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::convex_commands {

// The signed-in user as the front end's sign-in knows them: the backend's
// token, and the user's id and organisations.
struct BackendSignIn {
  std::string jwt;
  std::string user_id;
  std::vector<std::string> org_ids;
};

// Connects to `endpoint` for `device_id`, keeps the connection as the
// current one and registers the device's key. With a sign-in the connection
// is authenticated with its token first (a refusal fails the call and keeps
// the old connection), and the user's identity is stored as the account the
// device key is published for ("_account_identity").
Result<void> configure_convex(app::AppState& state, const std::string& endpoint, const std::string& device_id,
                              const std::optional<BackendSignIn>& sign_in = std::nullopt);
// "disconnected", or "connected:" and the endpoint.
std::string get_convex_status(app::AppState& state);
// The last registration of the device key, in words for Settings: "published
// for N organisation(s)", or why not; "not registered yet" before any.
std::string get_device_key_status(app::AppState& state);

void register_convex_commands(commands::CommandTable& table);

}  // namespace quaverlin::convex_commands
