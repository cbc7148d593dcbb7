#pragma once
// Bringing another branch into the branch checked out in a work tree: merges
// through the git library, the rebase through the git command line. A merge
// or rebase that stops on conflicts is left in progress.

#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Merges local branch `branch` into HEAD: nothing when HEAD holds it, a
// fast-forward, else a merge commit "Merge branch '<branch>' into <head>".
// Returns the commit the checked-out branch ends at. Conflicts fail with
// "CONFLICT: Merge has conflicts that need to be resolved." and stay in the
// index and work tree.
Result<std::string> merge_local_branch(git_repository* repo, const std::string& branch);

// The same for a remote-tracking branch such as "origin/main"; the commit
// message reads "Merge remote branch '<branch>' into <head>".
Result<std::string> merge_remote_branch(git_repository* repo, const std::string& branch);

// `git rebase` onto origin's copy of `branch` ("refs/remotes/origin/<branch>",
// or the local "refs/heads/<branch>" without an origin) in the work tree;
// returns git's output. A branch that is not there fails as the merges do
// ("Remote branch 'origin/<branch>' not found: ...", "Branch '<branch>' not
// found: ...").
Result<std::string> rebase_onto_origin_branch(git_repository* repo, const std::string& branch);

// Rebases onto the base unless the checked-out branch is behind its own
// upstream, in which case it merges the base (origin's copy when there is an
// origin).
Result<std::string> integrate_from_base_branch(git_repository* repo, const std::string& base_branch);

}  // namespace quaverlin::environment
