#pragma once
// Commits written without a work tree: files committed straight onto a
// branch (which need not be checked out anywhere), and the staged index
// committed on HEAD.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// A new root tree id: `base` with the blob at `path` ('/'-separated; missing
// folders created, other entries kept). A file that replaces an executable
// keeps mode 100755; every other file gets 100644.
Result<git_oid> insert_blob_into_tree(git_repository* repo, const git_tree* base, const std::string& path,
                                      const git_oid& blob);

// A new root tree holding only the blob at `path`.
Result<git_oid> build_tree_with_blob(git_repository* repo, const std::string& path, const git_oid& blob);

// Commits `content` at `path` on local `branch`; when the branch exists only
// on origin it is created on origin's tip, when nowhere as a new root commit.
// Returns the new tip, or the tip unchanged when the file already held this
// content. The branch moves only if unchanged meanwhile, and a tip that can't
// be read fails rather than start a history without the branch's files.
Result<std::string> commit_file_to_branch(git_repository* repo, const std::string& path, std::string_view content,
                                          const std::string& message, const std::string& branch);

// Commits several files in one commit on existing local `branch`; the tip
// unchanged when no file changed. `read_at` is the tip the contents were
// prepared from, when they were: a branch that has moved since is refused,
// so nobody's newer commit is undone.
Result<std::string> commit_files_to_branch(git_repository* repo, const std::string& branch,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           const std::string& message,
                                           const std::optional<git_oid>& read_at = std::nullopt);

// Commits the index on HEAD (a root commit on an unborn branch); refused
// while a git operation is in progress (`refuse_step_during_git_operation`,
// "committing").
Result<std::string> commit_index_on_head(git_repository* repo, const std::string& message);

}  // namespace quaverlin::environment
