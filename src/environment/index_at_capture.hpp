#pragma once
// What the user staged since the last checkpoint. A checkpoint moves HEAD
// and leaves the user's index as the user had it, behind HEAD, so the index
// against HEAD no longer tells what the user staged. Each checkpoint's
// capture records, in the worktree's git folder, the tree the user's index
// held as it was read: what the user's index holds otherwise now (a
// `git add` or `git rm` in the terminal since) is what the user staged. A
// worktree captured before the record was kept has none, and nothing reads
// as staged there.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// The record, beside the capture index.
std::filesystem::path index_at_capture_path(git_repository* repo);

// The tree of `user_index` (the user's index of `repo`'s worktree), written
// into the store through its cache of trees, or else from its entries with
// their blobs in the worktree's object folder taken first; entries added
// with intent to add stay out, as git leaves them out of a commit. None for
// an index with conflicts, or one whose tree cannot be written.
std::optional<git_oid> user_index_tree(git_repository* repo, git_index* user_index);

// Keeps `tree` (user_index_tree of the index a capture read) as the record
// of `repo`'s worktree; none removes the record, so that nothing reads as
// staged against an older one. The record is made anew and renamed into
// place, never written through what stands at its name.
void record_index_at_capture(git_repository* repo, const std::optional<git_oid>& tree);

// The paths whose entry in `user` (the user's index of `repo`, as read now)
// differs from the record: added, changed, or removed. Entries added with
// intent to add and `.zorv`, which no checkpoint holds, are left out. None
// without a record (or one naming no tree in the store), for an index with
// conflicts, or when they cannot be told.
std::optional<std::vector<std::string>> paths_staged_since_capture(git_repository* repo, git_index* user);

// Gives `index` the entries `user` has at `paths`: a path `user` has no
// entry for loses its entry in `index`. The library's code on failure.
int lay_staged_entries(git_index* index, git_index* user, const std::vector<std::string>& paths);

}  // namespace quaverlin::environment
