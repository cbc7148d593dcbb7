#pragma once
// Repair of session commits whose trees hold names with a backslash (written
// on another system as a path): such a name becomes a nested path, the
// session's refs move onto the rewritten commits and their payloads follow.
// Only where a backslash separates folders: on POSIX systems it is a byte of
// the file's name, which the session's own captures record as they find it.
// A tree whose names would not split into paths of their own (an unsafe
// name, or two entries at one path) is kept as it is.
#include <map>
#include <string>

#include "environment/git_library.hpp"
#include "substrate/worktree/worktree_error.hpp"

namespace quaverlin::substrate::worktree {

using RewriteMemo = std::map<std::string, git_oid>;

// The number of refs moved (none on POSIX systems).
WorktreeResult<std::size_t> repair_session_tree_paths(git_repository* bare, std::string_view sid);
// The commit to use in place of `commit`; the commit itself when nothing changed.
std::expected<git_oid, int> rewrite_commit_portable_paths(git_repository* repo, const git_oid& commit, RewriteMemo& memo);

}  // namespace quaverlin::substrate::worktree
