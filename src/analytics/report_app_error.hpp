#pragma once
// Errors of background work that no command can hand back: "app:error" to
// the front end and web-remote clients, and the analytics event.

#include <string>

#include "app/app_state.hpp"

namespace quaverlin::analytics {

// Never fails. `error_type` names the area ("init", "tray", "updater").
void report_app_error(app::AppState& state, std::string error_type, std::string error_message);

}  // namespace quaverlin::analytics
