#pragma once
// One queue per session for every push of its refs to origin: the deferred
// push after a checkpoint, a publish, a base update's rewritten line. Two
// pushes of the same refs at once make the forge refuse one of them midway
// (each ref is updated on its own), which could leave a branch moved while
// the session's record of what it published did not.

#include <string_view>

#include "environment/git_library.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::substrate::publish {

using SessionPushTurn = runtime::KeyedMutex<std::string>::Guard;

// Waits for the session's earlier pushes (of this process) to end; the turn
// lasts as long as the returned guard.
[[nodiscard]] SessionPushTurn wait_for_push_turn(git_repository* repo, std::string_view sid);

}  // namespace quaverlin::substrate::publish
