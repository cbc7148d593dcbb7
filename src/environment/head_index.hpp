#pragma once
// What is uncommitted in a session worktree, judged against HEAD. A
// checkpoint moves HEAD and leaves the user's index exactly as the user had
// it, so the index no longer tells what the checkpoint holds: every reader
// of "uncommitted" (status, the working diff, the refusals of a base update,
// a push or a deletion) compares the files with HEAD through an index of its
// own that holds HEAD's tree.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <time.h>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// The index a worktree's checkpoints stage through (in its git folder); a
// worktree that has one was captured at least once.
std::filesystem::path capture_index_path(git_repository* repo);

// HEAD's tree as an index in the worktree's git folder. Entries whose
// content the capture index or the user's index hold too take their file
// times, so that reading it costs what `git status` costs (a file written in
// the same instant as that index gives no times and is read again). It is
// kept for the next reader while HEAD's tree and the user's index stay as
// they were, and git refreshes its times as it reads it, as it does the
// user's index.
class HeadIndex {
 public:
  // A private file is removed with the object; the kept one stays.
  HeadIndex(std::filesystem::path path, GitPtr<git_index> index, bool private_file);
  HeadIndex(HeadIndex&&) noexcept;
  HeadIndex& operator=(HeadIndex&&) = delete;
  ~HeadIndex();

  const std::filesystem::path& path() const { return path_; }
  // Read from the file on first use (git's own readers need only the
  // path); null when it cannot be read.
  git_index* index() const;
  // The environment of a git command that reads this index instead of the
  // user's.
  std::map<std::string, std::string> git_env() const;

 private:
  std::filesystem::path path_;
  mutable GitPtr<git_index> index_;
  bool private_file_ = true;
};

// Nothing for a worktree that was never captured (its index is in step with
// HEAD as git keeps it), one in the middle of a merge or rebase (whose
// conflicts live in the user's index), one without HEAD, or a bare
// repository.
std::optional<HeadIndex> head_index(git_repository* repo);

// Whether `repo` is a worktree head_index serves, HEAD aside: one captured,
// with no merge or rebase in progress.
bool judged_through_head_index(git_repository* repo);

// Gives every entry of `index` whose path, mode and content `from` holds
// too the file times `from` has for it, so that git reads that file no
// more: what `git read-tree -m` keeps. Entries of `from` written in the same
// instant as its file (`from_written`) or later are left without times:
// they may have changed after they were read without their times showing
// it. The library's code on failure.
int take_file_times(git_index* index, git_index* from, const struct timespec& from_written);

// An entry whose file was written in the same instant as its index (or
// later) may have changed after it was read without its times showing it.
bool entry_written_as_racy(const git_index_entry& entry, const struct timespec& written);

// Whether an entry's size is its content's: git and the library give an
// entry whose file was written in the same instant as its index a size of 0,
// so that the file is read again, so a size of 0 is the content's only for
// the empty blob (whose content cannot change without its size moving).
bool entry_size_known(const git_index_entry& entry);

// When the index file at `path` was written last; none when it is missing.
std::optional<struct timespec> index_written_at(const std::filesystem::path& path);

// A handle of its own on `repo`'s worktree that reads `head` as its index
// (the library's walks read the handle's index); nothing when it won't open.
std::optional<Repository> open_reading_head_index(git_repository* repo, const HeadIndex& head);

// The library's status of `repo`'s worktree with `options`, judged against
// HEAD through `head_index` where there is one (else through the user's
// index, as git keeps it); the library's code on failure.
std::expected<GitPtr<git_status_list>, int> status_against_head(git_repository* repo,
                                                                const git_status_options& options);

// What of the user's index an operation at HEAD takes.
enum class UserStaging {
  // Nothing: HEAD's tree alone (a merge or rebase into HEAD).
  left_out,
  // The entries the user staged since the last checkpoint
  // (paths_staged_since_capture), laid over HEAD's tree (a commit).
  taken,
};

// Runs `operation` (a commit on HEAD, which would otherwise record the
// user's index as it stood before the checkpoints; a merge or rebase into
// HEAD, which git and the library refuse while the index differs from HEAD)
// with the user's index set to HEAD's tree, with what `staging` takes of the
// user's entries. Afterwards the user's entries come back for every path the
// operation left as it was; the paths it changed take its result, and an
// operation stopped on conflicts leaves them in the index, where git's tools
// look for them.
Result<std::string> with_index_at_head(git_repository* repo, const std::function<Result<std::string>()>& operation,
                                       UserStaging staging = UserStaging::left_out);

}  // namespace quaverlin::environment
