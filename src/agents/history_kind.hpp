#pragma once
// Which kind of agent wrote a stored agent history, told from its shape: the
// stored history does not say, and a session can change its agent kind after
// the history was saved.

#include <string_view>

namespace quaverlin::agents {

// Whether `history` is another kind's than `agent_type`: only a history with
// the shape of another kind ("codex", "claude-code", "opencode"), and not of
// this one, is; any other passes as this kind's.
[[nodiscard]] bool history_of_another_kind(std::string_view agent_type, std::string_view history);

}  // namespace quaverlin::agents
