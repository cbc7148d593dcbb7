#pragma once
// One queue per session for every push of its refs to origin: the deferred
// push after a checkpoint, a publish, a base update's rewritten line. Two
// pushes of the same refs at once make the forge refuse one of them midway
// (each ref is updated on its own), which could leave a branch moved while
// the session's record of what it published did not. The repository's
// lifecycle refs (per-device markers, tombstones) have one queue of their own
// for the same reason: a marker pushed at set-up and by a flush at once gets
// one of the two refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::substrate::publish {

using SessionPushTurn = runtime::KeyedMutex<std::string>::Guard;

// Waits for the session's earlier pushes (of this process) to end; the turn
// lasts as long as the returned guard. The wait ends at this thread's
// RemoteDeadline (and when its stop token asks): the turn is held across a
// network push, so a remote that stalls another holder's push must not
// outlast the limit a caller set. Nothing when no turn was had by then;
// without a deadline it waits as long as it takes.
[[nodiscard]] std::optional<SessionPushTurn> wait_for_push_turn(git_repository* repo, std::string_view sid);

// The same for pushes of the repository's lifecycle refs.
[[nodiscard]] std::optional<SessionPushTurn> wait_for_lifecycle_push_turn(git_repository* repo);

// How many pushes wait for the lifecycle turn (the session's turn) now, for a
// test to know that a push reached the queue.
[[nodiscard]] std::size_t lifecycle_push_waiters(git_repository* repo);
[[nodiscard]] std::size_t push_waiters(git_repository* repo, std::string_view sid);

}  // namespace quaverlin::substrate::publish
