/*
 * Brings local branches in line with their origin counterparts, and reports or undoes such moves.
 * It works from the remote-tracking refs in the repository, so its view of origin is as recent as
 * the last fetch. sync_local_branches_with_remote writes the hidden base refs first, then creates
 * missing local branches and fast-forwards the others. The fast-forward paths skip branches that
 * are checked out in a work tree and branches with commits of their own, while
 * reset_local_branch_to_remote gives up local commits.
 */
#include "environment/branch_sync.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "environment/ahead_behind.hpp"
#include "environment/ref_updates.hpp"
#include "environment/repo_refs.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"

namespace quaverlin::environment {
namespace {

// A detached HEAD is not a branch and gives nothing. The name is copied because the shorthand
// belongs to the reference, which the callers free.
std::optional<std::string> branch_of(git_reference* head) {
  if (!head || !git_reference_is_branch(head)) return std::nullopt;
  return std::string(git_reference_shorthand(head));
}

using CheckedOut = std::map<std::string, std::filesystem::path>;

void add_head_branch(git_repository* repo, CheckedOut& branches) {
  if (git_repository_is_bare(repo)) return;
  git_reference* head = nullptr;
  // Fails when HEAD points to a branch without commits yet; nothing is added then.
  if (git_repository_head(&head, repo) == 0) {
    const char* workdir = git_repository_workdir(repo);
    if (auto name = branch_of(head); name && workdir) {
      // libgit2 ends the work tree's path with '/', so parent_path just strips that: "/srv/app/"
      // becomes "/srv/app".
      branches.emplace(*name, std::filesystem::path(workdir).lexically_normal().parent_path());
    }
    git_reference_free(head);
  }
}

// The branches HEAD of the repository (unless bare) and of each linked
// worktree are on, with the work tree that has each. Opened at a linked
// worktree, the repository's HEAD is the worktree's, so the main work tree's
// HEAD is read from the common folder.
CheckedOut checked_out_branches(git_repository* repo) {
  CheckedOut branches;
  // emplace keeps the first entry for a branch, so the repository's own work tree wins, and
  // meeting the same worktree again in the list below changes nothing.
  add_head_branch(repo, branches);
  if (git_repository_is_worktree(repo)) {
    git_repository* main = nullptr;
    if (git_repository_open_ext(&main, git_repository_commondir(repo), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
      add_head_branch(main, branches);
      git_repository_free(main);
    }
  }
  git_strarray names{};
  // The list holds linked worktrees and not the main one, which is why the main HEAD is read
  // separately above.
  if (git_worktree_list(&names, repo) == 0) {
    for (std::size_t i = 0; i < names.count; ++i) {
      git_reference* head = nullptr;
      if (git_repository_head_for_worktree(&head, repo, names.strings[i]) == 0) {
        // Starts as null because the free below also runs when the HEAD is detached or the lookup
        // fails; git_worktree_free accepts null.
        git_worktree* worktree = nullptr;
        if (auto name = branch_of(head); name && git_worktree_lookup(&worktree, repo, names.strings[i]) == 0) {
          branches.emplace(*name, std::filesystem::path(git_worktree_path(worktree)));
        }
        git_worktree_free(worktree);
        git_reference_free(head);
      }
    }
    git_strarray_dispose(&names);
  }
  // Failures above are tolerated, and their text must not turn up in a later error message.
  git_error_clear();
  return branches;
}

// Keeps the order of first appearance and drops empty names: "main", "dev", "main", "" gives
// "main", "dev".
std::vector<std::string> distinct_names(const std::vector<std::string>& branches) {
  std::vector<std::string> out;
  for (const auto& b : branches) {
    if (!b.empty() && std::ranges::find(out, b) == out.end()) out.push_back(b);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> sync_hidden_base_ref(git_repository* repo, const std::vector<std::string>& branches) {
  std::vector<std::string> written;
  for (const auto& branch : distinct_names(branches)) {
    // origin's tip is preferred; the local branch stands in when origin has none. A branch with
    // neither is skipped without an error.
    auto tip = rev_parse_oid(repo, "refs/remotes/origin/" + branch);
    if (!tip) tip = rev_parse_oid(repo, "refs/heads/" + branch);
    if (!tip) continue;
    std::string hidden = "refs/quaverlin/base/" + branch;
    std::string log = fmt::format("quaverlin: sync hidden base ref for {}", branch);
    git_reference* ref = nullptr;
    // The force flag lets an existing hidden ref move to any commit, not just forward. A failure
    // ends the call, but refs written for earlier branches stay.
    if (int rc = git_reference_create(&ref, repo, hidden.c_str(), &*tip, 1, log.c_str()); rc < 0) {
      return fail(AppError::git(
          fmt::format("Failed to sync hidden base ref '{}' from '{}': {}", hidden, branch, git2_error_text(rc))));
    }
    git_reference_free(ref);
    written.push_back(std::move(hidden));
  }
  return written;
}

Result<BranchSyncReport> sync_local_branches_with_remote(git_repository* repo, const std::vector<std::string>& branches) {
  std::vector<std::string> names = distinct_names(branches);
  // If the hidden refs can't be written, no local branch is touched.
  if (auto hidden = sync_hidden_base_ref(repo, names); !hidden) return fail(hidden.error());
  BranchSyncReport report;
  for (const auto& branch : names) {
    if (!remote_branch_exists(repo, branch)) continue;
    if (!local_branch_exists(repo, branch)) {
      // Failing to create a branch ends the whole run, unlike a failed fast-forward, which is
      // logged and passed over.
      if (auto created = create_local_branch_from_remote(repo, branch); !created) return fail(created.error());
      continue;
    }
    // `names` doubles as the allowed list, so not_allowed can't come back here. A checked-out
    // branch returns before its commits are counted, so it is not reported even if it has local
    // ones.
    if (fast_forward_local_to_remote(repo, branch, names) == LocalSyncOutcome::kept_local_commits) {
      report.kept_local_commits.push_back(branch);
    }
  }
  return report;
}

LocalSyncOutcome fast_forward_local_to_remote(git_repository* repo, const std::string& branch,
                                              const std::vector<std::string>& allowed) {
  auto log = logging::logger(kGitLogTarget);
  if (std::ranges::find(allowed, branch) == allowed.end()) {
    log->debug("fast_forward_local_to_remote: '{}' not in allowed list, skipping", branch);
    return LocalSyncOutcome::not_allowed;
  }
  auto local = local_branch_oid(repo, branch);
  auto remote = remote_branch_oid(repo, branch);
  if (!local || !remote) return LocalSyncOutcome::missing;
  if (git_oid_equal(&*local, &*remote)) return LocalSyncOutcome::level;
  // Moving the ref under a work tree would leave its files and index at the old commit, and the
  // difference would look like uncommitted changes.
  if (branch_checked_out_anywhere(repo, branch)) return LocalSyncOutcome::checked_out;
  auto counts = graph_ahead_behind(repo, *local, *remote);
  if (!counts) return LocalSyncOutcome::failed;
  // `ahead` counts commits reachable from the local tip but not from origin's. 0 ahead and 3
  // behind can move without losing anything; 1 ahead and 3 behind have diverged, and moving would
  // drop that commit from the branch.
  if (counts->ahead > 0) {
    log->warn("Local '{}' has {} commit(s) not on origin/{}; left as it is", branch, counts->ahead, branch);
    return LocalSyncOutcome::kept_local_commits;
  }
  std::string message = fmt::format("fast-forward {} to origin/{}", branch, branch);
  if (int rc = move_reference(repo, "refs/heads/" + branch, *remote, *local, message.c_str()); rc < 0) {
    log->warn("Failed to fast-forward '{}': {}", branch, git2_error_text(rc));
    return LocalSyncOutcome::failed;
  }
  log->info("Fast-forwarded local '{}' to origin/{} (was {})", branch, branch, oid_hex(*local));
  return LocalSyncOutcome::fast_forwarded;
}

// The work trees are read anew on each call; a loop over many branches should take the map once,
// as fast_forward_local_branches does.
bool branch_checked_out_anywhere(git_repository* repo, const std::string& branch) {
  return checked_out_branches(repo).contains(branch);
}

std::optional<std::filesystem::path> work_tree_with_branch(git_repository* repo, const std::string& branch) {
  auto branches = checked_out_branches(repo);
  auto it = branches.find(branch);
  if (it == branches.end()) return std::nullopt;
  return it->second;
}

// Goes over the local branches that exist and creates none. Problems with one branch are logged at
// debug level or passed over, and the rest still get their turn.
void fast_forward_local_branches(git_repository* repo) {
  auto log = logging::logger(kGitLogTarget);
  CheckedOut checked_out = checked_out_branches(repo);
  auto locals = list_local_branches(repo);
  if (!locals) return;
  for (const auto& branch : *locals) {
    if (checked_out.contains(branch)) continue;
    // The system's own branches move with their own work only: the
    // configuration branch in its turn, taking in what another device changed.
    if (is_hidden_branch(branch)) continue;
    auto local = local_branch_oid(repo, branch);
    auto remote = remote_branch_oid(repo, branch);
    if (!local || !remote || git_oid_equal(&*local, &*remote)) continue;
    auto counts = graph_ahead_behind(repo, *local, *remote);
    // Both a failed count and a diverged branch are left alone here without a log line.
    if (!counts || counts->ahead > 0 || counts->behind == 0) continue;
    std::string message = fmt::format("fast-forward {} to origin/{}", branch, branch);
    if (int rc = move_reference(repo, "refs/heads/" + branch, *remote, *local, message.c_str()); rc < 0) {
      log->debug("Failed to fast-forward {}: {}", branch, git2_error_text(rc));
      continue;
    }
    log->debug("Fast-forwarded {} ({} commits behind)", branch, counts->behind);
  }
}

Result<void> create_local_branch_from_remote(git_repository* repo, const std::string& branch) {
  git_reference* raw = nullptr;
  if (int rc = git_reference_lookup(&raw, repo, ("refs/remotes/origin/" + branch).c_str()); rc < 0) {
    return fail(AppError::git(fmt::format("Remote branch 'origin/{}' not found: {}", branch, git2_error_text(rc))));
  }
  GitPtr<git_reference> remote(raw);
  git_object* peeled = nullptr;
  if (int rc = git_reference_peel(&peeled, remote.get(), GIT_OBJECT_COMMIT); rc < 0) {
    return fail(git_step_error("Failed to resolve remote branch to commit", rc));
  }
  // The cast holds because the peel asked for a commit. From here the pointer frees the object on
  // each return.
  GitPtr<git_commit> commit(reinterpret_cast<git_commit*>(peeled));
  git_reference* created = nullptr;
  // Without the force flag this fails if the local branch already exists, so an existing tip is
  // not overwritten.
  if (int rc = git_branch_create(&created, repo, branch.c_str(), commit.get(), 0); rc < 0) {
    return fail(AppError::git(fmt::format("Failed to create local branch '{}': {}", branch, git2_error_text(rc))));
  }
  git_reference_free(created);
  logging::logger(kGitLogTarget)->info("Created local branch '{}' from 'origin/{}'", branch, branch);
  return {};
}

void reset_local_branch_to_remote(git_repository* repo, const std::string& branch) {
  auto remote = remote_branch_oid(repo, branch);
  if (!remote) return;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &*remote) < 0) {
    git_error_clear();
    return;
  }
  GitPtr<git_commit> commit(raw);
  git_reference* created = nullptr;
  // The force flag moves an existing branch even when that drops local commits. libgit2 refuses if
  // the branch is checked out, and the branch then stays where it was. The caller isn't told, so
  // it must read the tip if the outcome matters.
  if (git_branch_create(&created, repo, branch.c_str(), commit.get(), 1) < 0) {
    git_error_clear();
    return;
  }
  git_reference_free(created);
}

// Returns nothing when the branch is at `before`, else the hexadecimal tip it was left at, or an
// empty string if that can't be read. Without `written` the branch is overwritten wherever it
// stands.
std::optional<std::string> put_local_branch_back(git_repository* repo, const std::string& branch,
                                                 const git_oid& before, const char* why,
                                                 const std::optional<git_oid>& written) {
  const std::string name = "refs/heads/" + branch;
  git_reference* ref = nullptr;
  // Only from the tip the caller wrote: a branch that moved on since holds
  // someone else's commit, which stays.
  int rc = written ? git_reference_create_matching(&ref, repo, name.c_str(), &before, 1, &*written, why)
                   : git_reference_create(&ref, repo, name.c_str(), &before, 1, why);
  if (rc == 0) {
    git_reference_free(ref);
    return std::nullopt;
  }
  // Taken before the next libgit2 call, which could replace the last error.
  const std::string reason = git2_error_text(rc);
  const auto left = resolve_ref_oid(repo, name);
  // The write failed, but the branch already stands where it should, so this counts as put back.
  if (left && git_oid_equal(&*left, &before)) return std::nullopt;
  const std::string left_hex = left ? oid_hex(*left) : std::string();
  logging::logger(kGitLogTarget)
      ->warn("could not put {} back to {} ({}): {}; left at {}", name, oid_hex(before), why, reason,
             left_hex.empty() ? "an unreadable tip" : left_hex);
  return left_hex;
}

std::string put_back_text(const std::string& branch, const std::optional<std::string>& left, bool capital) {
  // Takes the result of put_local_branch_back: nothing means restored, an empty string an
  // unreadable tip, and a hash is shortened to 12 digits.
  std::string text = left ? fmt::format("the local '{}' moved on meanwhile and stays at {}", branch,
                                        left->empty() ? std::string("its new tip") : left->substr(0, 12))
                          : fmt::format("the local '{}' is as it was", branch);
  // Works because both sentences begin with "the"; a new wording has to keep a 't' in front.
  if (capital) text[0] = 'T';
  return text;
}

bool local_branch_is_ahead(git_repository* repo, const std::string& branch) {
  auto local = local_branch_oid(repo, branch);
  if (!local) return false;
  auto remote = remote_branch_oid(repo, branch);
  // Nothing of the branch is on origin yet, so it counts as ahead.
  if (!remote) return true;
  if (git_oid_equal(&*local, &*remote)) return false;
  auto counts = graph_ahead_behind(repo, *local, *remote);
  // A diverged branch is not ahead: 2 ahead and 0 behind is true, 2 ahead and 1 behind is false,
  // and so is a failed count.
  return counts && counts->ahead > 0 && counts->behind == 0;
}

Result<void> ensure_branch_matches_origin(git_repository* repo, const std::string& branch) {
  // A missing local branch passes, as it can't differ from origin.
  if (!local_branch_exists(repo, branch)) return {};
  if (!remote_branch_exists(repo, branch)) {
    return fail(AppError::git(fmt::format("Branch '{}' has no remote counterpart", branch)));
  }
  auto local = local_branch_oid(repo, branch);
  if (!local) return fail(AppError::git(fmt::format("Cannot resolve local '{}'", branch)));
  auto remote = remote_branch_oid(repo, branch);
  if (!remote) return fail(AppError::git(fmt::format("Cannot resolve remote 'origin/{}'", branch)));
  if (git_oid_equal(&*local, &*remote)) return {};
  std::size_t ahead = 0, behind = 0;
  if (int rc = git_graph_ahead_behind(&ahead, &behind, repo, &*local, &*remote); rc < 0) {
    return fail(AppError::git(git2_error_text(rc)));
  }
  // Tested before `behind`, so a diverged branch, say 2 ahead and 5 behind, is reported for its 2
  // local commits.
  if (ahead > 0) {
    return fail(AppError::git(
        fmt::format("Local '{}' has {} commit(s) not on origin — push or reset first", branch, ahead)));
  }
  if (behind > 0) {
    return fail(AppError::git(fmt::format("Local '{}' is {} commit(s) behind origin — fetch first", branch, behind)));
  }
  return {};
}

}  // namespace quaverlin::environment
