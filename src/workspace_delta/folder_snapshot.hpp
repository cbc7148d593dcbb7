#pragma once
// A rebuilt scratch folder as a git tree of a bare repository, staged in an
// index that lives only in memory: the repository needs no work tree and no
// index file, and nothing on disk but new objects changes.
//
// Every file becomes a blob of its exact bytes with mode 100644 (executable
// or not; no filters, no line-ending conversion); a symbolic link becomes a
// blob of its target text with mode 120000 and is never followed; entries
// named ".git" or ".zorv" are left out at every depth, and so are the names
// git refuses as aliases of ".git" (".GIT", ".git.", "git~1"). Submodule pointers
// are taken from the base commit's tree, never from the folder: a gitlink
// there replaces whatever the folder holds at and below its path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <git2.h>

#include "error/app_error.hpp"

namespace quaverlin::workspace_delta {

// The id of the written tree. A base commit the repository lacks, or whose
// tree cannot be read, adds no gitlinks and is no error. A file that cannot
// be read, or an entry that is neither file, folder nor link, fails.
Result<git_oid> snapshot_folder_tree(git_repository* repo, const std::filesystem::path& folder,
                                     const std::optional<git_oid>& base_commit);

// Every file and link below `folder`, at paths relative to `root`.
Result<void> add_folder_to_index(git_repository* repo, git_index* index, const std::filesystem::path& root,
                                 const std::filesystem::path& folder);

// Every gitlink of `tree` and its subtrees, at `prefix`/path ("" for none).
Result<void> add_gitlinks_from_tree(git_repository* repo, git_index* index, const git_tree* tree,
                                    const std::string& prefix);

// path, id, mode and size; times, device, inode, owner, group and flags 0.
git_index_entry make_index_entry(const char* path, const git_oid& id, std::uint32_t mode, std::uint64_t size);

}  // namespace quaverlin::workspace_delta
