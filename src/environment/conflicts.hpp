#pragma once
// The conflicted files of a work tree whose merge or rebase stopped, and
// resolving them one by one.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// One conflict of an index: its three stages, any of which may be missing.
struct IndexConflict {
  const git_index_entry* ancestor = nullptr;
  const git_index_entry* ours = nullptr;
  const git_index_entry* theirs = nullptr;
};

// Hands `visit` the index's conflicts in index order until it returns false.
// Fails with "Failed to get conflicts: {}" when the walk can't start and
// "{read_failure}: {}" at a conflict the library can't read.
Result<void> for_each_conflict(git_index* index, std::string_view read_failure,
                               const std::function<bool(const IndexConflict&)>& visit);

// The conflicted paths of the index ('/' separators), each once, in index
// order; a conflict with neither an ours nor a theirs side is not listed.
Result<std::vector<std::string>> list_conflicted_files(git_repository* repo);

// Writes our side (their side) of the conflicted file over the work-tree file
// and stages it; where that side deleted the file, the work-tree file (a
// link itself, never what it points to) and the index entry are removed.
Result<void> resolve_conflict_with_ours(git_repository* repo, const std::string& path);
Result<void> resolve_conflict_with_theirs(git_repository* repo, const std::string& path);
// Stages the work-tree file of a conflicted path as it is, once it is
// settled (a file the user deleted leaves the index). A path with no
// conflict fails with "'<path>' is not conflicted" and nothing changes; a
// text file holding conflict-marker lines that none of the merge's sides
// held is refused, since staging it would record the unsettled merge as
// resolved.
Result<void> accept_conflict_resolution(git_repository* repo, const std::string& path);

// "ours", "theirs" or "accept" (exactly); any other word fails with
// "Unknown conflict resolution strategy: '<word>'. Use 'ours', 'theirs', or 'accept'."
Result<void> resolve_conflict(git_repository* repo, const std::string& path, std::string_view strategy);

}  // namespace quaverlin::environment
