#pragma once
// Fetches into one repository take turns. Two fetches that update the same
// remote-tracking ref at once (the background sync beside a user's publish
// check, say) make libgit2 fail one of them with "failed to lock file ...
// for writing", and the user's action fails for no fault of theirs.

#include <git2.h>

namespace quaverlin::environment {

// `git_remote_fetch` of `remote` once the fetches into the same repository
// (its common folder, so a bare repository and its worktrees share a turn)
// that came first are done. The wait is bounded: at the thread's stop or
// deadline (`RemoteDeadline`), or after 30 s, the fetch goes ahead beside the
// one ahead of it, as it would without turns. Its result is libgit2's.
int fetch_in_turn(git_remote* remote, const git_strarray* refspecs, const git_fetch_options* options,
                  const char* reflog_message = nullptr);

}  // namespace quaverlin::environment
