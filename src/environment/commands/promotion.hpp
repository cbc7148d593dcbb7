#pragma once
// Promoting one branch of a project into another, listing the branches a
// promotion may target, and bringing the base branch into a work tree: the
// UI commands whose task holds logic of its own.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "environment/commands/session_line_step.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "project_config/git_config.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment::commands {

struct PromoteResult {
  std::string merge_type;  // "up_to_date", "fast_forward" or "merge"
  std::string commit_oid;  // the target's tip afterwards
  friend bool operator==(const PromoteResult&, const PromoteResult&) = default;
};
constexpr auto describe(records::tag<PromoteResult>) {
  using R = PromoteResult;
  return records::record<R>("PromoteResult", records::field("merge_type", &R::merge_type),
                            records::field("commit_oid", &R::commit_oid));
}

struct TargetBranch {
  std::string name;
  bool is_local_only = false;
  friend bool operator==(const TargetBranch&, const TargetBranch&) = default;
};
constexpr auto describe(records::tag<TargetBranch>) {
  using R = TargetBranch;
  return records::record<R>("TargetBranch", records::field("name", &R::name),
                            records::field("is_local_only", &R::is_local_only));
}

// Fetches, brings the project's base branches level with origin, checks that
// source and target match origin, merges the source into the target without a
// work tree and pushes the target (never forced). `git_config` is the git
// section of the project's configuration (none without one); `tokens` the
// project's account. `stop` (the program's) ends the remote work early.
Result<PromoteResult> git_promote_branch(const std::string& path, const std::string& source_branch,
                                         const std::string& target_branch, const ForgeTokenLookup& tokens,
                                         const std::optional<project_config::ProjectGitConfig>& git_config,
                                         std::stop_token stop);

// origin's branches that share history with the development or production
// branch, and local-only branches outside "quaverlin/" and "feature/", by name.
Result<std::vector<TargetBranch>> git_list_target_branches(const std::string& path);

// Merges origin's copy of the base branch (the local one without an origin)
// into the checked-out branch. This and the next run as line steps from HEAD
// (`with_session_line_step`): in a session's worktree under the session's
// write lock, taken with `lock`, with the index set to HEAD's tree.
Result<std::string> git_merge_from_base(const std::string& path, const std::string& base_branch,
                                        const LockSessionLine& lock = {});

// Rebases onto the base branch or merges it (see integrate_from_base_branch).
Result<std::string> git_integrate_from_base(const std::string& path, const std::string& base_branch,
                                            const LockSessionLine& lock = {});

}  // namespace quaverlin::environment::commands
