#pragma once
// The object folder of a linked worktree's own, in its git folder: where a
// sandboxed agent's git writes the objects it makes (what `git add`
// stores). The repository's object store is every session's and holds what
// the program's refs need, so the sandbox never lets the agent write there;
// it shows this folder in the store's place instead, the store behind it as
// an alternate. Git outside the sandbox, and the program, read the store
// alone: what the program needs of this folder (the blobs the worktree's
// index names) it copies into the store itself, each object read from the
// folder without following a link and hashed anew on the way. The folder
// lies in the worktree's git folder and goes with it.
#include <cstddef>
#include <filesystem>
#include <functional>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// The object folder of the worktree whose own git folder is `own_git_folder`
// (`<repository>/worktrees/<id>`).
std::filesystem::path worktree_object_folder(const std::filesystem::path& own_git_folder);

// Copies into the store of `worktree_repo` the blobs of `index`'s entries
// that the store lacks and the worktree's object folder holds. An object
// there that is no whole loose object (a file cut short, say), does not
// hold what its name says, is no blob, lies behind a link, or is larger
// than the hosting limit stays out, and so does anything the index does not
// name. Nothing happens for a worktree without such a
// folder. Returns how many objects were copied.
std::size_t take_worktree_objects(git_repository* worktree_repo, git_index* index);

// Writes the tree of `index`, the index of `worktree_repo` (a linked
// worktree's or any other repository's), into the store, the blobs it names
// taken from the worktree's object folder first (take_worktree_objects). The
// index's cache of trees is used as it stands unless it names a tree the
// store lacks (one the agent's git wrote into that folder): the trees are
// then built from the entries. The entries `leave_out` answers true for
// stay out of the tree. Returns the library's code.
int write_worktree_index_tree(git_oid& out, git_repository* worktree_repo, git_index* index,
                              const std::function<bool(const git_index_entry&)>& leave_out = {});

}  // namespace quaverlin::environment
