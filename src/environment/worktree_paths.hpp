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

// The work tree joined with a relative path that need not exist; absolute
// paths and '..' segments are refused.
Result<std::filesystem::path> join_worktree_relative_path(git_repository* repo, const std::string& relative);

// The whole file in standard base64 with padding.
Result<std::string> read_worktree_file_base64(git_repository* repo, const std::string& relative);

}  // namespace quaverlin::environment
