#pragma once
// "issues:changed" for the front end, sent after the tracker confirmed a
// change; a failed delivery is only logged.

#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace quaverlin::issue_commands {

void emit_issues_changed(app::AppState& state, const std::string& project_id, std::optional<std::string> issue_id);

}  // namespace quaverlin::issue_commands
