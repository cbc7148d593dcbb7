#pragma once
// The one way the substrate replaces a session worktree's files: a forced
// checkout (removing untracked files, which the caller has captured in a
// WIP first, or keeping them), after the target tree's names have been
// screened; no file is ever opened through a link, and none of the paths
// the index keeps out of the worktree (skip-worktree) is written or removed.
// Trees may come from other devices, so no name may climb out of the
// worktree, reach into .git, or pass through a symbolic link on disk.
#include <expected>
#include <filesystem>
#include <optional>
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
// removal of untracked files; the index is set to the target. `.zorv`,
// which no checkpoint holds, is left as it is on disk and in the index. Returns the
// library's code, or -1 with `screen_error` set when screening refused.
// Every checkout below keeps the copies the program placed (listed in the
// git folder) that the target holds no entry for, as they are, and the
// repositories nested in the worktree; one whose place the target takes
// (with a file, or a link on its way) goes to the session's recovery folder.
// Every one writes the bytes the target holds, through none of the
// line-ending or keyword conversions git's checkout applies: a capture reads
// the files as they are, and would take a conversion for the session's own
// change.
int checkout_forced(git_repository* repo, const git_object* target, std::string& screen_error);

// The same for a checkpoint or a WIP, whose files hold the bytes they had on
// disk, and are written back as they are. Ignored files are in no
// checkpoint and no WIP, so those the target's paths need (a file
// where the target has a folder, or the target's own file) are first moved
// into a fresh recovery folder of the session, which `recovery_folder` then
// names. Nothing ignored is ever deleted.
int checkout_captured_forced(git_repository* repo, const git_object* target, std::string& screen_error,
                             std::optional<std::filesystem::path>& recovery_folder);

// As checkout_captured_forced, through the capture index of a worktree (`capture_repo`'s own
// index) that a capture has just written, `captured` being its tree, what
// the disk holds: only the paths where the target differs from it are
// screened and checked out, and the rest of the worktree is not looked at.
// The capture index is updated but not written: `keep_capture_index_at`
// writes it once the checkouts are done.
int checkout_forced_over_capture(git_repository* capture_repo, const git_object* target, const git_tree* captured,
                                 std::string& screen_error, std::optional<std::filesystem::path>& recovery_folder);

// The same without removing untracked files: those the target does not
// need stay as they are. For checkouts that follow a line the session's own
// operation moved (a base update, a dropped checkpoint): `on_disk` is the
// tree the worktree held before (the line's old tip), which the checkout
// compares with the target, since the user's index does not follow the
// line. Index entries of paths the checkout leaves alone stay as the user
// had them. The files are written as checkout_captured_forced writes them,
// with the bytes the target holds: a drop or a base update gives the bytes
// a restore of the same commit would.
int checkout_keeping_untracked(git_repository* repo, const git_object* target, const git_tree* on_disk,
                               std::string& screen_error, std::optional<std::filesystem::path>& recovery_folder);

// Puts what a checkout that then failed moved into `recovery_folder` back at
// its place in the worktree `workdir`: never over what stands there now,
// never through a link on the way. The folder goes once it is empty; the
// error names what stayed in it.
std::expected<void, std::string> put_recovered_back(const std::filesystem::path& workdir,
                                                    const std::filesystem::path& recovery_folder);

// Where the ignored files a restore moved aside go: `<home>/recovery/<sid>`
// for a session worktree `<home>/w/<sid>`, else a folder beside the worktree.
std::filesystem::path session_recovery_dir(const std::filesystem::path& worktree);

}  // namespace quaverlin::substrate::worktree
