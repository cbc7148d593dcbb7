#pragma once
// What has changed in a work tree, and how far its branch stands from its
// upstream and its base branch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

// One status entry; "status" is one of "added", "modified", "deleted",
// "renamed", "untracked", "conflicted", "unknown".
// "path" is for reading (bytes that are not UTF-8 shown as U+FFFD). Where
// it does not name the file by itself (such bytes, or a '%'), "exact_path"
// does, and the file commands take that back (text/exact_path.hpp).
// "old_path" is where a "renamed" file came from, for reading, once the
// moves are paired (substrate/workspace/workspace_status.hpp).
struct FileStatus {
  std::string path;
  std::string status;
  bool staged = false;
  std::optional<std::string> exact_path;
  std::optional<std::string> old_path;
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};
constexpr auto describe(records::tag<FileStatus>) {
  using R = FileStatus;
  return records::record<R>("FileStatus", records::field("path", &R::path), records::field("status", &R::status),
                            records::field("staged", &R::staged), records::field("exact_path", &R::exact_path).skip_if_none(),
                            records::field("old_path", &R::old_path).skip_if_none());
}

struct RepoStatus {
  std::optional<std::string> branch;
  std::vector<FileStatus> files;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::uint32_t ahead_base = 0;
  std::uint32_t behind_base = 0;
  bool has_remote = false;
  // "clean", "merge", "revert", "cherry_pick" or "rebase"
  // (`repository_state_name`).
  std::string repo_state;
};
constexpr auto describe(records::tag<RepoStatus>) {
  using R = RepoStatus;
  return records::record<R>("RepoStatus", records::field("branch", &R::branch), records::field("files", &R::files),
                            records::field("ahead", &R::ahead), records::field("behind", &R::behind),
                            records::field("ahead_base", &R::ahead_base),
                            records::field("behind_base", &R::behind_base),
                            records::field("has_remote", &R::has_remote),
                            records::field("repo_state", &R::repo_state));
}

// Fails only when the status list itself can't be read: "Failed to get status: {}".
Result<RepoStatus> get_repo_status(git_repository* repo, const std::optional<std::string>& base_branch);

// The entries get_repo_status lists.
Result<std::uint32_t> count_changed_files(git_repository* repo);

// Local branches with commits their upstream lacks, and those without one.
Result<std::vector<std::string>> list_unpushed_branches(git_repository* repo);

}  // namespace quaverlin::environment
