#pragma once
// What a branch has on top of its base: the commits HEAD has that the base
// has not, and the size of their change. The base is origin's copy of the
// branch when there is one, else the local branch of that name.

#include <cstdint>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

struct CommitSubject {
  std::string short_oid;  // the first 7 hexadecimal characters
  std::string summary;    // the message's first line, without its line end
};

// Newest first (a revision walk from HEAD with the merge base hidden). Fails
// with "Cannot resolve base branch '<b>': ...", "Cannot find merge-base: ..."
// or the walk's own failure.
Result<std::vector<CommitSubject>> collect_commit_messages_since_base(git_repository* repo,
                                                                      const std::string& base_branch);

struct DiffStats {
  std::uint64_t files_changed = 0;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
};

// Between the tree of the merge base of HEAD and the base, and the worktree
// (committed or not, new files included): the change a pull request opened
// now carries, once its checkpoint is saved.
Result<DiffStats> diff_stats_since_base(git_repository* repo, const std::string& base_branch);

}  // namespace quaverlin::environment
