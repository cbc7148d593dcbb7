#pragma once
// Pushing branches to the remote "origin", with the tracking information
// recorded afterwards, and deleting a branch there.

#include <string>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Whether a push may replace what the remote holds. `fast_forward` never
// drops commits someone else pushed: a branch that moved on the remote is
// refused and reported. `force` is for a session branch being published and
// for an explicit choice of the user.
enum class PushMode { fast_forward, force };

// Pushes refs/heads/<branch> to origin; afterwards refs/remotes/origin/<branch>
// points at the pushed commit (or at a newer tip a fetch brought while the
// push ran, or where it was when its lock was held by another git) and
// branch.<branch>.remote/merge name origin.
// A failure of the push itself is the library's error unchanged; a reference
// the remote refused is "Push rejected by remote: <ref>: <status>" and leaves
// the tracking information as it was. A push origin took succeeds even when
// the tracking reference could not be moved (its lock held by another git):
// it is a local copy of origin's branch that the next fetch brings up.
Result<void> push_branch(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens,
                         PushMode mode);

// Pushes the branch HEAD is on, as push_branch does; a failed push is
// "Failed to push: {}".
Result<void> push_current_branch(git_repository* repo, const ForgeTokenLookup& tokens, PushMode mode);

// Deletes refs/heads/<branch> on origin. As with `git push origin :<branch>`
// its remote-tracking reference goes too; the local branch and the
// configuration stay as they are. A deletion the remote refuses fails with
// "Failed to delete remote branch '<branch>': <ref>: <status>".
Result<void> delete_remote_branch(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens);

}  // namespace quaverlin::environment
