#pragma once
// A proposed title and one-sentence description for the checkpoint the user
// is about to create, written by the session's agent from the uncommitted
// diff and the terminal's recent output. A convenience for the desktop front
// end: whatever goes wrong, the answer is none and the front end keeps its
// own title.

#include <optional>
#include <string>

#include "agents/agent_messages.hpp"
#include "app/app_state.hpp"

namespace quaverlin::checkpoint_commands {

// The diff at most `limit` bytes, cut at a character boundary and marked.
[[nodiscard]] std::string truncate_diff_for_title(std::string diff, std::size_t limit = 32768);

[[nodiscard]] std::optional<agents::CheckpointTitle> generate_checkpoint_title(app::AppState& state,
                                                                               const std::string& session_id);

}  // namespace quaverlin::checkpoint_commands
