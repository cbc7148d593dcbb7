#pragma once
// What a session has changed in its worktree and not yet captured in a
// checkpoint, and whether it holds work that has not been published. Every
// path git reports counts, `.zorv` included.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "environment/status.hpp"
#include "environment/zorv_path.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::substrate::workspace {

// "path" reads; "exactPath", present where "path" does not name the file
// by itself, is what the file commands take back (text/exact_path.hpp).
// "oldPath" is where a file with status "renamed" came from, for reading;
// "exactOldPath" is to it what "exactPath" is to "path".
struct ChangedFileEntry {
  std::string path;
  std::string status;
  std::optional<std::string> exact_path;
  std::optional<std::string> old_path;
  std::optional<std::string> exact_old_path;
};
constexpr auto describe(records::tag<ChangedFileEntry>) {
  using R = ChangedFileEntry;
  return records::record<R>("ChangedFileEntry", records::field("path", &R::path), records::field("status", &R::status),
                            records::field("exactPath", &R::exact_path).skip_if_none(),
                            records::field("oldPath", &R::old_path).skip_if_none(),
                            records::field("exactOldPath", &R::exact_old_path).skip_if_none());
}

inline constexpr std::string_view kRenamedStatus = "renamed";

// The entry of the file whose path has `bytes` (as git gives them); one
// moved from `moved_from` is "renamed" from there, whatever `status` says.
ChangedFileEntry changed_file_entry(std::string_view bytes, std::string status,
                                    std::optional<std::string_view> moved_from = std::nullopt);

struct WorkspaceChangeSummary {
  std::uint64_t change_count = 0;
  bool has_publishable_work = false;
  std::vector<ChangedFileEntry> changed_files;
};
constexpr auto describe(records::tag<WorkspaceChangeSummary>) {
  using R = WorkspaceChangeSummary;
  return records::record<R>("WorkspaceChangeSummary", records::field("changeCount", &R::change_count),
                            records::field("hasPublishableWork", &R::has_publishable_work),
                            records::field("changedFiles", &R::changed_files));
}

using environment::is_zorv_path;

// Files moved in a work tree: new path to old path (bytes, as git gives
// them).
using Moves = std::map<std::string, std::string>;
// The moves among `files` (the status of `repo`'s work tree, which lists
// none), paired as a checkpoint's listing pairs them. A move into or out of
// `.zorv` stays a file gone and one new.
Moves worktree_moves(git_repository* repo, const std::vector<environment::FileStatus>& files);
// `files` with each move one entry: "renamed" at its new path, with its
// old path (for reading); the old path's entry gone. The moves paired, by
// their bytes.
Moves pair_moves(git_repository* repo, std::vector<environment::FileStatus>& files);
// Pairs the moves of `diff` (of the work tree against HEAD) as
// worktree_moves pairs them; the library's error code, else 0.
int find_worktree_moves(git_diff* diff);

// A move counts once.
std::size_t count_changes_outside_zorv_dir(git_repository* repo, const environment::RepoStatus& status);
Result<WorkspaceChangeSummary> substrate_worktree_status(const std::filesystem::path& worktree, std::string_view sid);
Result<WorkspaceChangeSummary> review_worktree_status(const std::filesystem::path& worktree);

}  // namespace quaverlin::substrate::workspace
