#pragma once
// Writes of one repository's remote-tracking refs take turns: a fetch's,
// and a push's once origin took it. Two of them updating the same ref at
// once (the background sync beside a user's publish check, or beside the
// push that just landed) make libgit2 fail one with "failed to lock file ...
// for writing", and the user's action fails for no fault of theirs.

#include <cstddef>
#include <functional>

#include <git2.h>

namespace quaverlin::environment {

// `git_remote_fetch` of `remote` once the fetches into the same repository
// (its common folder, so a bare repository and its worktrees share a turn)
// that came first are done. The wait is bounded: at the thread's stop or
// deadline (`RemoteDeadline`), or after 30 s, the fetch goes ahead beside the
// one ahead of it, as it would without turns. Its result is libgit2's.
int fetch_in_turn(git_remote* remote, const git_strarray* refspecs, const git_fetch_options* options,
                  const char* reflog_message = nullptr);

// `git_remote_push` of `refspecs` to `remote`: the upload runs outside the
// turn (it may take long), and only the write of the remote-tracking refs
// that origin's answer moved waits for the fetches ahead, as a fetch waits.
// Its result is the upload's, libgit2's code: once origin took the push the
// push has landed, and a tracking ref left behind (its lock held by a git
// outside this program, say) is a local copy the next fetch brings up to
// date, so that is logged and the push still succeeds. What origin refused
// is told, as before, by the `push_update_reference` callback.
// A caller may hold its push queue's turn (two pushes of the same refs) while
// it waits here; no one holds this turn while waiting for a push queue, and
// the wait is bounded as a fetch's, so the two never wait on each other.
int push_in_turn(git_remote* remote, const git_strarray* refspecs, const git_push_options* options);

// Runs `write`, a short local write of `repo`'s remote-tracking refs, in the
// repository's turn (waited for as a fetch waits); `write`'s result.
int write_tracking_in_turn(git_repository* repo, const std::function<int()>& write);

// How many wait for `repo`'s turn now (its holder not counted), for a test
// to know that a fetch or push reached it.
[[nodiscard]] std::size_t tracking_turn_waiters(git_repository* repo);

}  // namespace quaverlin::environment
