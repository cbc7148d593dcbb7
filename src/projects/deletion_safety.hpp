#pragma once
// What deleting a project would put at risk: work in its folder and in its
// sessions' worktrees that was never committed, branches origin lacks, and
// substrate refs (session lines, WIP captures, queued lifecycle changes)
// that exist only in the project's repository. Also the time stamp of the
// archives made when a project is deleted with its folder.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "records/record.hpp"

namespace quaverlin::projects {

struct ProjectDeletionSafety {
  bool has_uncommitted_changes = false;
  // Changes in the project folder's work tree plus those of every session
  // worktree of the project.
  std::uint32_t uncommitted_file_count = 0;
  std::vector<std::string> unpushed_branches;
  bool can_safely_delete = false;
  // Short ids of the session worktrees that hold changes.
  std::vector<std::string> session_worktrees_with_changes;
  // Substrate refs origin does not hold.
  std::vector<std::string> unpublished_substrate_refs;
  // What could not be looked at; anything here makes the deletion unsafe,
  // since what was not seen may be lost.
  std::vector<std::string> unchecked;
  friend bool operator==(const ProjectDeletionSafety&, const ProjectDeletionSafety&) = default;
};

constexpr auto describe(records::tag<ProjectDeletionSafety>) {
  using R = ProjectDeletionSafety;
  using records::field;
  return records::record<R>("ProjectDeletionSafety", field("has_uncommitted_changes", &R::has_uncommitted_changes),
                            field("uncommitted_file_count", &R::uncommitted_file_count),
                            field("unpushed_branches", &R::unpushed_branches),
                            field("can_safely_delete", &R::can_safely_delete),
                            field("session_worktrees_with_changes", &R::session_worktrees_with_changes),
                            field("unpublished_substrate_refs", &R::unpublished_substrate_refs),
                            field("unchecked", &R::unchecked));
}

struct DeletionSafetyInput {
  std::filesystem::path project_folder;
  // Session worktrees named by the project's session rows
  // (<home>/w/<short id>); the repository's own linked worktrees are added.
  std::vector<std::filesystem::path> session_worktrees;
  // Origin's credentials; none when the project has no usable account, in
  // which case origin is asked without them.
  environment::ForgeTokenLookup tokens;
  // The program's: ends the listing of origin early, which leaves origin
  // unchecked.
  std::stop_token stop;
};

// Reads only. A missing project folder holds nothing to lose; a folder that
// is not a repository, a status or ref list that cannot be read, or an origin
// that cannot be listed while there are refs to compare is reported in
// `unchecked` and makes the answer unsafe.
ProjectDeletionSafety check_deletion_safety(const DeletionSafetyInput& input);

// "%Y-%m-%d_%H%M%S" of a local date and time: 2025-02-03_090507.
std::string format_archive_timestamp(const std::tm& local_time);
// The current time in the machine's time zone, formatted as above.
std::string current_archive_timestamp();

}  // namespace quaverlin::projects
