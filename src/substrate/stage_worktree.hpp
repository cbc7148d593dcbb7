#pragma once
// Staging a worktree's whole state into an index in one pass over the
// files: new and modified files are added (ignored ones stay out), deleted
// ones removed; what `add -A` does, with one difference: files are stored
// with the bytes they have on disk, so that a restore gives back exactly
// what was captured (line endings included). Paths with a filter driver
// keep the library's filtered form, which that driver's pointers need.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "environment/repository.hpp"
#include "error/app_error.hpp"
#include "substrate/guard_hook.hpp"

namespace quaverlin::substrate {

struct StagedWorktree {
  // Files that were still being written after every re-read, or that kept
  // changing while the others were read and checked again; the index holds
  // their last complete read.
  std::vector<std::string> still_changing;
  // Files staged now whose blobs exceed the hosting limit, in path order.
  // Only staged files are looked at: an entry left as it was passed the
  // check when it was staged, and an oversized one keeps no file times (or,
  // noted from its size alone, is left as it was before it grew), so every
  // later staging finds it again.
  std::vector<OversizedBlob> oversized;
  // Git repositories inside the worktree staged now, as git stages them: a
  // link to the commit their HEAD names (mode 160000), without their files.
  // One without a commit yet is left out, as git leaves it.
  std::vector<std::string> nested_repositories;
  // Every entry was found as it is on disk and none was touched.
  bool index_unchanged = false;
};

// What a staging does with a regular file larger than the hosting limit: a
// checkpoint, which refuses it, notes it from its size alone (nothing read,
// nothing stored, its entry left as it was); a WIP capture, which keeps
// every byte, streams it into the object store, never holding it whole.
enum class OversizedFiles { noted, kept };

// The library's code; on failure the index may be partly staged. An entry
// marked skip-worktree is left as it is, whatever the disk holds there.
// `also_tracked` are paths tracked elsewhere (the user's index) that `index`
// lacks: each is staged as it is on disk, though ignore rules cover it.
std::expected<StagedWorktree, int> stage_worktree(git_repository* repo, git_index* index, OversizedFiles oversized,
                                                  const std::vector<std::string>& also_tracked = {});

// A hook called with a file's path (relative to the worktree) just before
// each read of its bytes while a worktree is staged, for tests that change
// files in the middle of a capture as a process writing there would. Empty
// unless a test sets it; it is read without a lock, so a test sets and
// clears it while no capture runs.
void set_before_read_hook(std::function<void(std::string_view path)> hook);

// The paths `index` keeps out of the worktree (skip-worktree: a sparse
// checkout, `git update-index --skip-worktree`). Git reads nothing of their
// files and writes nothing there, and neither do captures and restores: a
// missing file is no deletion, a changed one no change.
std::set<std::string> skip_worktree_paths(git_index* index);

// The worktree's files as a tree, staged through the worktree's capture
// index (a file of its own in the worktree's git folder, which keeps the
// file times between captures); the user's index is never written. It is
// read for the entries it keeps out of the worktree, which the tree takes as
// that index holds them, and for what it tracks: a file it holds is staged
// though ignored (`git add -f`), and an ignored file it let go since HEAD
// was captured (`git rm --cached`) leaves the tree, as `git add -A` takes them.
struct CapturedWorktree {
  git_oid tree{};
  std::vector<std::string> still_changing;
  std::vector<OversizedBlob> oversized;  // as StagedWorktree's
  std::vector<std::string> nested_repositories;  // as StagedWorktree's
  // The tree of the user's index as the capture read it
  // (environment::user_index_tree), when it was asked for; none when it was
  // not, or could not be told.
  std::optional<git_oid> user_index_tree;
  // The capture index, on a repository handle of its own.
  environment::Repository repository;
  environment::GitPtr<git_index> index;
};
// Whether a capture tells the tree of the user's index: only a checkpoint
// records it (environment::record_index_at_capture).
enum class UserIndexTree { left_out, told };
std::expected<CapturedWorktree, std::string> capture_worktree_tree(git_repository* repo,
                                                                   OversizedFiles oversized = OversizedFiles::kept,
                                                                   UserIndexTree user_tree = UserIndexTree::left_out);

// A captured tree without its `.zorv` folder, which checkpoints never hold.
std::expected<git_oid, int> tree_without_zorv(git_repository* repo, const git_oid& tree_id);

// What a checkpoint holds of its worktree: the worktree captured, and its
// tree without `.zorv`. A file larger than the hosting limit refuses the
// checkpoint; files still changing are logged under `log_target` with
// `operation` and kept as last read.
struct CheckpointTree {
  CapturedWorktree captured;
  git_oid id{};
  environment::GitPtr<git_tree> tree;
};
Result<CheckpointTree> capture_checkpoint_tree(git_repository* repo, std::string_view log_target,
                                               std::string_view operation);

// The capture index of a worktree repository (which may not exist yet).
std::filesystem::path capture_index_path(git_repository* repo);

// A handle of its own on `repo`'s worktree whose index is the capture index
// (the disk as the last capture read it); none before the first capture.
struct CaptureIndexHandle {
  environment::Repository repository;
  environment::GitPtr<git_index> index;
};
std::optional<CaptureIndexHandle> open_capture_index(git_repository* repo);

// The nested repositories the last capture of a worktree recorded (its
// entries of mode 160000), by path.
std::vector<std::string> captured_nested_repositories(git_repository* repo);

}  // namespace quaverlin::substrate
