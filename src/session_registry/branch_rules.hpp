#pragma once
// Branch names a user types for a session, and the branches a session may
// be moved to.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::session_registry {

// Fixed rules, the first broken one reported (invalid operation), e.g.
// "Branch name cannot contain spaces".
Result<void> validate_branch_name(std::string_view name);

struct SessionBranchContext {
  std::vector<std::string> local_branches;
  std::vector<std::string> remote_branches;
  bool has_remote = false;
  friend bool operator==(const SessionBranchContext&, const SessionBranchContext&) = default;
};

constexpr auto describe(records::tag<SessionBranchContext>) {
  using R = SessionBranchContext;
  using records::field;
  return records::record<R>("SessionBranchContext", field("local_branches", &R::local_branches),
                            field("remote_branches", &R::remote_branches), field("has_remote", &R::has_remote));
}

// Moves the session worktree at `worktree` (short id `sid`) onto the commit
// of the local branch `branch`, first creating that branch at origin's tip
// of the name when it exists only there. The worktree stays on a line of the
// session: a new line starts at that commit. The files are checked out before
// HEAD moves and never over uncommitted changes to tracked files: a refused
// checkout leaves HEAD and the files as they were. On a branch origin has, a
// session without a published ref gets one at the newest commit of origin's
// branch that the new line holds.
Result<void> switch_worktree_branch(const std::filesystem::path& worktree, std::string_view sid,
                                    const std::string& branch);

// Local and origin's branches other than `current` and the kept branches of
// deleted sessions.
Result<SessionBranchContext> collect_branch_context(const std::filesystem::path& repository,
                                                    std::string_view current);

}  // namespace quaverlin::session_registry
