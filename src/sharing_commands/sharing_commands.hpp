#pragma once
// The rows of the sharing commands, and the application's one sharing
// service, made on first use over the application's terminals. The web
// remote offers none of them: a share is driven from the desktop only.

#include <memory>
#include <string>

namespace quaverlin::app {
class AppState;
}
namespace quaverlin::commands {
class CommandTable;
}
namespace quaverlin::sharing {
class SharingService;
struct SharingHooks;
struct SharingTimings;
}

namespace quaverlin::sharing_commands {

std::shared_ptr<sharing::SharingService> sharing_service(app::AppState& state);

// What that service needs of the program: the state's terminals and the
// signed-in user's sign-in token.
sharing::SharingHooks sharing_hooks(app::AppState& state);

// A sharing service over the state's terminals and events for a relay at
// `relay_url` (the application's is the one sharing_service makes).
std::shared_ptr<sharing::SharingService> make_sharing_service(app::AppState& state, std::string relay_url,
                                                              sharing::SharingTimings timings);

void register_sharing_commands(commands::CommandTable& table);

}  // namespace quaverlin::sharing_commands
