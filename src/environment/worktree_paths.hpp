#pragma once
// The rules that keep a caller's relative path inside a repository's work tree.

#include <filesystem>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// The canonical path of an existing file or folder inside the work tree
// (symbolic links resolved, so a link pointing outside is refused).
Result<std::filesystem::path> resolve_repository_path(git_repository* repo, const std::string& relative);

// Where the entry at `relative` stands, its folder resolved (links and
// all) inside the work tree and the entry itself not followed: a link or a
// file that is gone is looked at, or removed, where it is. Refused like
// resolve_repository_path when the folder leads outside.
Result<std::filesystem::path> resolve_repository_entry(git_repository* repo, const std::string& relative);

// Removes the entry at `relative` itself (a link is removed, never what it
// points to); nothing there is no error, a folder is refused.
Result<void> remove_repository_entry(git_repository* repo, const std::string& relative);

// The work tree joined with a relative path that need not exist; absolute
// paths and '..' segments are refused.
Result<std::filesystem::path> join_worktree_relative_path(git_repository* repo, const std::string& relative);

// The whole file in standard base64 with padding.
Result<std::string> read_worktree_file_base64(git_repository* repo, const std::string& relative);

}  // namespace quaverlin::environment
