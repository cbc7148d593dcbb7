#pragma once
// The one way the substrate replaces a session worktree's files: a forced
// checkout that removes untracked files (the caller has captured them in a
// WIP first), after the target tree's names have been screened. Trees may
// come from other devices, so no name may climb out of the worktree, reach
// into .git, or pass through a symbolic link on disk.
#include <expected>
#include <filesystem>
#include <string>

#include "environment/git_library.hpp"
#include "substrate/tree_names.hpp"

namespace quaverlin::substrate::worktree {

// Fails with a message naming the first unsafe path of `tree`; removes
// symbolic links on disk where the tree has a folder (the link itself, never
// what it points to), so the checkout cannot write through them.
std::expected<void, std::string> screen_tree_for_worktree(git_repository* repo, const git_tree* tree,
                                                          const std::filesystem::path& workdir);
using substrate::is_safe_tree_entry_name;

// The full path of a tree path inside the worktree, for writing: refused
// when a component is unsafe (absolute, "..", ".git") or an existing parent
// folder on disk is a symbolic link.
std::expected<std::filesystem::path, std::string> safe_worktree_path(const std::filesystem::path& workdir,
                                                                     std::string_view relative);

// Screens, then checks the object (a commit or tree) out forced with
// removal of untracked files; the index is set to the target. Returns the
// library's code, or -1 with `screen_error` set when screening refused.
int checkout_forced(git_repository* repo, const git_object* target, std::string& screen_error);

}  // namespace quaverlin::substrate::worktree
