#pragma once
// A session's environment starts and stops one at a time, and ends with the
// session in its turn too: a close that came while a start still resolved
// the worktree's tools would find nothing running, and the start would then
// leave its servers and its route behind for a session that is gone.

#include <string>
#include <string_view>

#include "runtime/keyed_mutex.hpp"

namespace quaverlin::environment_commands {

using EnvironmentTurn = runtime::KeyedMutex<std::string>::Guard;

// Waits for the session's start or stop in progress to end.
[[nodiscard]] EnvironmentTurn wait_for_environment_turn(std::string_view session_id);

}  // namespace quaverlin::environment_commands
