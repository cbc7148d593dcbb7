#pragma once
// Checking a project's bare repository with git's consistency check and,
// when it fails and the user confirmed, replacing it by a fresh bare clone
// without losing what only this machine held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::projects {

struct SubstrateBareRepairResult {
  bool fsck_clean = false;
  std::int32_t fsck_exit_code = 0;
  std::string fsck_stderr;
  bool recloned = false;
  // Refs of the old repository that origin's copy lacked, or held only at an
  // older commit, carried into the new clone at their old commit.
  std::vector<std::string> kept_local_refs;
  // What could not be carried over (a ref whose history could not be read,
  // a worktree whose commit or staged files are missing); the old repository
  // is then kept at `backup_path`.
  std::vector<std::string> not_carried;
  std::optional<std::string> backup_path;
  friend bool operator==(const SubstrateBareRepairResult&, const SubstrateBareRepairResult&) = default;
};

constexpr auto describe(records::tag<SubstrateBareRepairResult>) {
  using R = SubstrateBareRepairResult;
  using records::field;
  return records::record<R>("SubstrateBareRepairResult", field("fsckClean", &R::fsck_clean),
                            field("fsckExitCode", &R::fsck_exit_code), field("fsckStderr", &R::fsck_stderr),
                            field("recloned", &R::recloned), field("keptLocalRefs", &R::kept_local_refs),
                            field("notCarried", &R::not_carried), field("backupPath", &R::backup_path));
}

// Who made the repository being repaired (`folder_made_by_program` answers
// it): only the program's own may be deleted after a re-clone.
enum class RepairedFolder { made_by_program, the_users };

// Runs the check; with a failed check and `confirm_reclone`, moves the old
// repository aside, clones `clone_url` bare at `bare`, and on a failed clone
// puts the old one back. After a clone the old repository's refs that origin
// lacks (or holds at a commit that does not contain theirs) and its linked
// worktrees' records are carried over; the old repository is deleted only
// when the program made it and everything was carried, and kept beside the
// new one as "<name>.before-repair-<time>" (`backup_path`) otherwise: the
// user's own repository keeps its hooks, configuration and logs there. A
// folder with a work tree is never replaced. The clone ends when the remote
// went silent or `stop` asks (the program's stop), and the old repository is
// put back.
Result<SubstrateBareRepairResult> repair_substrate_bare(const std::filesystem::path& bare, const std::string& clone_url,
                                                        bool confirm_reclone, RepairedFolder made_by,
                                                        std::stop_token stop);

}  // namespace quaverlin::projects
