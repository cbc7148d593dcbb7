#pragma once
// Branch names a user types for a session, and the branches a session may
// be moved to.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "environment/branch_strategies.hpp"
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

// Whether one session may stand on a branch (be switched or renamed to it,
// or publish to it): a name validate_requested_session_branch_name allows
// (a git branch name, neither of the project's protected branches nor one
// the program keeps its own records on) that no other session of the
// project holds (project_session_branch_names). The switch, the rename and
// the branch picker's list all ask this one rule, so that nothing is offered
// that the switch then refuses.
class SessionBranchRule {
 public:
  // The project's protected branches and the names its other sessions hold
  // are read once, here: a list asks of every branch.
  SessionBranchRule(const db::DbHandle& db, const db::Project& project, std::string_view session_id);

  // The name's own refusal first ("Cannot use '<b>' as a session branch —
  // ..."), then "Branch '<b>' is already used by another session"; both
  // invalid operation.
  [[nodiscard]] Result<void> check(const std::string& branch) const;
  [[nodiscard]] bool admits(const std::string& branch) const;

 private:
  std::filesystem::path project_path_;
  environment::ProjectGitBranches protected_;
  std::set<std::string> held_;
};

// Moves the session worktree at `worktree` (short id `sid`) onto the commit
// of the local branch `branch`, first creating that branch at origin's tip
// of the name when it exists only there. The worktree stays on a line of the
// session: a new line starts at that commit. It is opened as every write
// into a session's worktree opens it (environment::open_work_tree_at): the
// links git would write through go from its git folder first, and a `.git`
// that names another repository's or another session's git folder is
// refused. The files are checked out before HEAD moves and never over
// uncommitted changes to tracked files: a refused checkout leaves HEAD and
// the files as they were. On a branch origin has, a session without a
// published ref gets one at the newest commit of origin's branch that the
// new line holds.
Result<void> switch_worktree_branch(const std::filesystem::path& worktree, std::string_view sid,
                                    const std::string& branch);

// Local and origin's branches other than `current` and the kept branches of
// deleted sessions, and only those `rule` admits for the session.
Result<SessionBranchContext> collect_branch_context(const std::filesystem::path& repository,
                                                    std::string_view current, const SessionBranchRule& rule);

}  // namespace quaverlin::session_registry
