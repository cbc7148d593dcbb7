#pragma once
// Merging a source into a local target branch entirely in the object database
// and the refs: no index, no work tree, nothing checked out.

#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Brings `source_ref` (a full reference name, used exactly as given) into
// refs/heads/<target_branch>: nothing when the target already holds it, a
// fast-forward, a squash commit (`squash`, with `message` trimmed, else
// "Update changes") or a merge commit "Merge '<label>' into <target>".
// Returns the target's tip afterwards. The target moves only if it still
// points where it did when the merge began. Conflicts fail with
// "CONFLICT: Merge has conflicts that need to be resolved." and change nothing.
Result<std::string> merge_into_target_branch(git_repository* repo, const std::string& source_ref,
                                             const std::string& source_label, const std::string& target_branch,
                                             bool squash, const std::optional<std::string>& message);

}  // namespace quaverlin::environment
