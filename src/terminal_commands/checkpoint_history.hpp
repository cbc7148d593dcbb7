#pragma once
// The terminal history a session's current checkpoint holds, which reading
// a terminal's history merges into a local file that lacks it (a session
// opened on another device, or after its file was lost).

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::terminal_commands {

// The history stored with the current checkpoint of the session `session_id`
// names; none when the session, its transactional state, its current
// checkpoint, its project's repository or a stored history is missing, and
// when reading any of them fails: a history is still read without it.
[[nodiscard]] std::optional<std::string> current_checkpoint_terminal_history(app::AppState& state,
                                                                             std::string_view session_id);

}  // namespace quaverlin::terminal_commands
