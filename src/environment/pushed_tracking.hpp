#pragma once
// A remote-tracking ref moved by hand to the commit a push just landed, for
// pushes whose tracking ref the remote's fetch refspecs do not name, and
// for callers that keep their own record of what they pushed.

#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

namespace quaverlin::environment {

// Origin's remote-tracking ref of `branch`: "refs/remotes/origin/<branch>".
[[nodiscard]] std::string origin_tracking_ref(std::string_view branch);

// Moves `name` to `pushed` unless something moved it since it held `before`
// (nullopt: it did not exist) to a commit that `pushed` does not build on: a
// fetch that came between brought origin's word, which is newer than what
// this push knew. A fetch that brought origin's tip from before the push
// (an ancestor of `pushed`) is moved on to `pushed`. Runs in the caller's fetch
// turn. When the ref cannot be written (its lock held by a git outside this
// program) the push has landed all the same and the next fetch brings the
// ref up, so that is logged and the git error cleared. `before` is what
// `resolve_ref_oid` read before the push.
void move_tracking_after_push(git_repository* repo, const std::string& name, const std::optional<git_oid>& before,
                              const git_oid& pushed, const char* reflog);

// The same for a push whose own turn has ended: waits for the repository's
// fetch turn first, as a fetch waits.
void move_tracking_in_turn(git_repository* repo, const std::string& name, const std::optional<git_oid>& before,
                           const git_oid& pushed, const char* reflog);

}  // namespace quaverlin::environment
