#pragma once
// The user's staging beside a capture: a checkpoint or a WIP capture never
// rewrites the user's index, but keeps what it held at that moment, so that
// restoring the capture gives the staged entries back (as a stash applied
// with its index does). Kept locally, a commit whose tree is the index and
// whose message names the entries added with intent to add.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::worktree {

// Keeps the user's index of `worktree_repo` under `ref_name` (a commit on
// `parent`), unless it holds exactly `same_as` (nothing to give back) or
// conflicts; a failure costs only the staging and is logged.
void keep_user_staging(git_repository* worktree_repo, const std::string& ref_name, const git_commit* parent,
                       const git_oid& same_as);

// An entry added with intent to add (`git add -N`): a path and its mode,
// nothing staged yet.
struct IntendedEntry {
  std::string path;
  std::uint32_t mode = GIT_FILEMODE_BLOB;
};

// The entries of `index` added with intent to add.
std::vector<IntendedEntry> intended_entries(git_index* index);

// A staging kept beside a capture: the index's tree as git writes it, and
// the entries added with intent to add, which that tree leaves out (none
// for a staging kept before they were recorded).
struct KeptStaging {
  git_oid tree{};
  std::vector<IntendedEntry> intended;
};

// Keeps `staging` under `ref_name`, a commit on `parent` as
// keep_user_staging writes it, the ref's log saying `reason`. The library's
// code.
int keep_staging(git_repository* repo, const std::string& ref_name, const git_commit* parent, const KeptStaging& staging,
                 const char* reason);

// The staging kept under `ref_name`, when there is one.
std::optional<KeptStaging> kept_staging(git_repository* repo, const std::string& ref_name);

// The entries of `index` an entry added at `path` would push out: a file
// where one of its folders would be, and the entries below it (it would be
// a file where their folder is). The library drops them without a word.
std::vector<std::string> entries_in_the_way(git_index* index, const std::string& path);
// Whether `path` has a place in `index`: an entry there, or one in its way.
bool path_taken(git_index* index, const std::string& path);

// Replaces the user's index with the tree `staged` (the entries a capture
// saw, or the tree a restore checked out) and the entries `intended`; the
// files on disk are not touched. `.zorv`, which restores leave as it is,
// keeps the user's entries; so do the marks of the entries git keeps out of
// the worktree (skip-worktree), whose files restores leave alone. Entries
// whose content `on_disk` (the capture index after the checkout) holds take
// its file times, so that git reads no file again. An intended entry whose
// path `staged` holds, as a file or a folder, or under a file, is left out.
int write_user_index(git_repository* worktree_repo, const git_oid& staged, git_index* on_disk = nullptr,
                     const std::vector<IntendedEntry>& intended = {});

// After a checkout through the capture index of `capture_repo` (whose
// index it is): the index holds `checked_out` again, entry times and the
// marks of the entries kept out of the worktree kept.
// The checkout drops the index's cache of trees, and without it the next
// capture would build and look up every tree and blob again.
int keep_capture_index_at(git_repository* capture_repo, const git_oid& checked_out);

}  // namespace quaverlin::substrate::worktree
