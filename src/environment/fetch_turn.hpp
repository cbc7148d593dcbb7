#pragma once
// Writes of one repository's remote-tracking refs take turns: a fetch's,
// and a push's once origin took it. Two of them updating the same ref at
// once (the background sync beside a user's publish check, or beside the
// push that just landed) make libgit2 fail one with "failed to lock file ...
// for writing", and the user's action fails for no fault of theirs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <git2.h>

namespace quaverlin::environment {

// `git_remote_fetch` of `remote` once the fetches into the same repository
// (its common folder, so a bare repository and its worktrees share a turn)
// that came first are done. The wait is bounded: at the thread's stop or
// deadline (`RemoteDeadline`), or after 30 s, the fetch goes ahead beside the
// one ahead of it, as it would without turns. Its result is libgit2's.
// The fetch, as the push below, connects through the remote's proxy
// (`RemoteProxy`) unless `options` name a proxy.
int fetch_in_turn(git_remote* remote, const git_strarray* refspecs, const git_fetch_options* options,
                  const char* reflog_message = nullptr);

// `git_remote_push` of `refspecs` to `remote`: the upload runs outside the
// turn (it may take long), and only the write of the remote-tracking refs
// that origin's answer moved waits for the fetches ahead, as a fetch waits.
// A push none of whose refs maps to a tracking ref under the remote's fetch
// refspecs (tags, this program's own refs) writes none and waits for no turn.
// `also`, when given, is a further local tracking write run in the same turn
// right after, so that no fetch comes between the two; it reports its own
// failure.
// The result is the upload's, libgit2's code: once origin took the push the
// push has landed, and a tracking ref left behind (its lock held by a git
// outside this program, say) is a local copy the next fetch brings up to
// date, so that is logged and the push still succeeds. What origin refused
// is told, as before, by the `push_update_reference` callback.
// A caller may hold its push queue's turn (two pushes of the same refs) while
// it waits here; no one holds this turn while waiting for a push queue, and
// the wait is bounded as a fetch's, so the two never wait on each other.
int push_in_turn(git_remote* remote, const git_strarray* refspecs, const git_push_options* options,
                 const std::function<void()>& also = {});

// Runs `write`, a short local write of `repo`'s remote-tracking refs (one a
// push origin took left to its caller), in the repository's turn, waited
// for as a fetch waits.
void write_tracking_in_turn(git_repository* repo, const std::function<void()>& write);

// How many wait for `repo`'s turn now (its holder not counted), for a test
// to know that a fetch or push reached it.
[[nodiscard]] std::size_t tracking_turn_waiters(git_repository* repo);

// Sets the longest wait for a turn (30 s unless set); nullopt restores it.
// For tests that must not depend on how that compares with their polling.
void set_longest_turn_wait_for_testing(std::optional<std::chrono::milliseconds> wait);

}  // namespace quaverlin::environment
