#pragma once
// Every change of a session's worktree against its HEAD commit in one
// answer: what changed and each file's patch, untracked files as new ones
// (what `git diff HEAD` shows once they are added with intent to add), a
// moved file as the status pairs it (against its old path). A view of all
// changes then costs one call instead of one per file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "records/describe.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::session_workspace {

struct WorkspaceFileChange {
  std::string path;
  std::string status;
  // A NUL byte within either side's first 8192 bytes (for a file too large
  // to patch, the disk side's), or attributes that have git diff the file as
  // binary ("-diff", "binary").
  bool is_binary = false;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  // Unified, as the file's own diff gives it; empty for a binary file; none
  // for a file too large to patch in the whole tree's answer or past its
  // budget, and for one that cannot be read (its own diff says why).
  std::optional<std::string> diff;
  std::optional<std::string> exact_path;  // where the name's bytes are not UTF-8, as status gives it
  std::optional<std::string> old_path;    // where a "renamed" file came from, as status gives it
  std::optional<std::string> exact_old_path;  // where the old name's bytes are not UTF-8, as status gives it
};
constexpr auto describe(records::tag<WorkspaceFileChange>) {
  using R = WorkspaceFileChange;
  return records::record<R>("WorkspaceFileChange", records::field("path", &R::path),
                            records::field("status", &R::status), records::field("isBinary", &R::is_binary),
                            records::field("additions", &R::additions), records::field("deletions", &R::deletions),
                            records::field("diff", &R::diff).skip_if_none(), records::field("exactPath", &R::exact_path).skip_if_none(),
                            records::field("oldPath", &R::old_path).skip_if_none(),
                            records::field("exactOldPath", &R::exact_old_path).skip_if_none());
}

// The status summary's fields, its changed files with their patches.
struct WorkspaceChanges {
  std::uint64_t change_count = 0;
  bool has_publishable_work = false;
  std::vector<WorkspaceFileChange> changed_files;
};
constexpr auto describe(records::tag<WorkspaceChanges>) {
  using R = WorkspaceChanges;
  return records::record<R>("WorkspaceChanges", records::field("changeCount", &R::change_count),
                            records::field("hasPublishableWork", &R::has_publishable_work),
                            records::field("changedFiles", &R::changed_files));
}

// The most bytes one answer reads for its patches, both sides of every file
// patched as patch_bytes_bound measures them before they are read: many
// files (an unignored install or data set) are listed in full, only as many
// patched as fit, the others without their patch, as a file too large is.
inline constexpr std::uint64_t kChangesPatchBudget = 16 * 1024 * 1024;

// The patches of the files `summary` lists (the worktree's status), in its
// order, within kChangesPatchBudget.
Result<WorkspaceChanges> compute_workspace_changes(const std::filesystem::path& root,
                                                   substrate::workspace::WorkspaceChangeSummary summary);

}  // namespace quaverlin::session_workspace
