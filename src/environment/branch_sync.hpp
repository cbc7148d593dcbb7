#pragma once
// Keeping local branches and the hidden base references in step with origin
// after a fetch. Local branches only ever move forward here: a branch with
// commits of its own is left where it is and reported, never reset.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

struct BranchSyncReport {
  // Listed branches that hold commits origin lacks, left where they are.
  std::vector<std::string> kept_local_commits;
};

// For each distinct, non-empty name: the hidden base reference follows origin
// (else the local branch); a branch missing locally is created from origin;
// one behind origin is fast-forwarded unless it is checked out somewhere.
Result<BranchSyncReport> sync_local_branches_with_remote(git_repository* repo, const std::vector<std::string>& branches);

// Writes "refs/quaverlin/base/<b>" at origin's commit of b (else the local
// branch's) for each name; returns the references written, in order.
Result<std::vector<std::string>> sync_hidden_base_ref(git_repository* repo, const std::vector<std::string>& branches);

enum class LocalSyncOutcome {
  fast_forwarded,
  not_allowed,        // not in the allowed list (compared exactly)
  missing,            // no local branch or no origin counterpart
  level,              // already at origin's commit
  checked_out,        // checked out in a work tree: never moved
  kept_local_commits, // holds commits origin lacks: left alone
  failed,             // the count or the reference write failed
};

// Moves the local branch forward to origin's commit when it is in `allowed`,
// behind origin and not checked out anywhere.
LocalSyncOutcome fast_forward_local_to_remote(git_repository* repo, const std::string& branch,
                                              const std::vector<std::string>& allowed);

// Whether HEAD of the repository (unless bare) or of one of its linked
// worktrees is on `branch`.
bool branch_checked_out_anywhere(git_repository* repo, const std::string& branch);
// The work tree whose HEAD is on `branch`, if any.
std::optional<std::filesystem::path> work_tree_with_branch(git_repository* repo, const std::string& branch);

// Fast-forwards every local branch that is only behind origin's copy, except
// those checked out somewhere and the system's own (is_hidden_branch). Never
// fails.
void fast_forward_local_branches(git_repository* repo);

// Creates local `branch` at origin's commit (never replacing one).
Result<void> create_local_branch_from_remote(git_repository* repo, const std::string& branch);

// Sets local `branch` to origin's commit, whatever it held. Never fails.
void reset_local_branch_to_remote(git_repository* repo, const std::string& branch);

// Puts local `branch` back at `before` once work that moved it here did not
// reach origin (refused, cut or stopped): the next try then merges once,
// from the same place, and the branch still matches origin. `why` goes to
// the reflog. Given `written` (the tip that work wrote), only a branch still
// there is put back: one that moved on holds someone else's work, which
// stays. Never fails; returns the commit the branch was left at when it was
// not put back (empty when it cannot be read), which is also logged.
std::optional<std::string> put_local_branch_back(git_repository* repo, const std::string& branch,
                                                 const git_oid& before, const char* why,
                                                 const std::optional<git_oid>& written = std::nullopt);
// Where the local `branch` stands after put_local_branch_back returned
// `left`, for the user: "the local 'b' is as it was", or the commit it stays
// at; `capital` starts it as a sentence.
std::string put_back_text(const std::string& branch, const std::optional<std::string>& left, bool capital = false);

// Whether `branch` has commits to push: true when origin lacks it, false when
// diverged.
bool local_branch_is_ahead(git_repository* repo, const std::string& branch);

// Fails unless local `branch` (when it exists) is at origin's commit.
Result<void> ensure_branch_matches_origin(git_repository* repo, const std::string& branch);

}  // namespace quaverlin::environment
