/*
 * Measures what HEAD holds beyond a base branch, through libgit2. Both public functions begin with
 * range_since_base, which resolves the base tip and HEAD and finds their merge base. One then
 * walks the commits from HEAD back to that point; the other compares the merge base's tree with
 * the worktree, so uncommitted work counts in the totals but not in the commit list. No state is
 * kept between calls, and the first step that fails ends the call with its own error prefix
 * followed by libgit2's text.
 */
#include "environment/since_base.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"

namespace quaverlin::environment {
namespace {

// For "main", refs/remotes/origin/main wins even when a local main exists and differs. A remote
// ref that does not resolve is no error in itself: only the local lookup's failure is reported.
Result<git_oid> base_tip(git_repository* repo, const std::string& base_branch) {
  if (auto remote = resolve_ref_oid(repo, "refs/remotes/origin/" + base_branch)) return *remote;
  git_reference* raw = nullptr;
  const int rc = git_branch_lookup(&raw, repo, base_branch.c_str(), GIT_BRANCH_LOCAL);
  if (rc != 0) {
    return fail(AppError::git(fmt::format("Cannot resolve base branch '{}': {}", base_branch, git2_error_text(rc))));
  }
  GitPtr<git_reference> ref(raw);
  git_object* peeled = nullptr;
  if (const int prc = git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT); prc != 0) {
    return fail(AppError::git(fmt::format("Cannot resolve base branch '{}': {}", base_branch, git2_error_text(prc))));
  }
  GitPtr<git_object> commit(peeled);
  // The id lives inside the peeled object, so it is returned by value, copied before the object is
  // freed.
  return *git_object_id(commit.get());
}

struct Range {
  git_oid head;
  git_oid merge_base;
};

Result<Range> range_since_base(git_repository* repo, const std::string& base_branch) {
  auto base = base_tip(repo, base_branch);
  if (!base) return fail(base.error());
  git_oid head{};
  // This follows HEAD through its branch to a commit id. It fails where HEAD's branch has no
  // commit yet, and that failure carries the merge-base prefix too.
  if (const int rc = git_reference_name_to_id(&head, repo, "HEAD"); rc != 0) {
    return fail(AppError::git(fmt::format("Cannot find merge-base: {}", git2_error_text(rc))));
  }
  git_oid merge_base{};
  // Histories with no common commit also end here as an error, not as an empty range.
  if (const int rc = git_merge_base(&merge_base, repo, &head, &*base); rc != 0) {
    return fail(AppError::git(fmt::format("Cannot find merge-base: {}", git2_error_text(rc))));
  }
  return Range{head, merge_base};
}

// The caller owns the returned tree, which stays valid after the commit it was read from is freed
// here. The two prefixes tell a missing commit from an unreadable tree.
Result<GitPtr<git_tree>> commit_tree(git_repository* repo, const git_oid& id, std::string_view find_failure,
                                     std::string_view tree_failure) {
  git_commit* raw = nullptr;
  if (const int rc = git_commit_lookup(&raw, repo, &id); rc != 0) {
    return fail(AppError::git(fmt::format("{}: {}", find_failure, git2_error_text(rc))));
  }
  GitPtr<git_commit> commit(raw);
  git_tree* tree = nullptr;
  if (const int rc = git_commit_tree(&tree, commit.get()); rc != 0) {
    return fail(AppError::git(fmt::format("{}: {}", tree_failure, git2_error_text(rc))));
  }
  return GitPtr<git_tree>(tree);
}

}  // namespace

Result<std::vector<CommitSubject>> collect_commit_messages_since_base(git_repository* repo,
                                                                      const std::string& base_branch) {
  auto range = range_since_base(repo, base_branch);
  if (!range) return fail(range.error());
  git_revwalk* raw = nullptr;
  if (const int rc = git_revwalk_new(&raw, repo); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to create revwalk: {}", git2_error_text(rc))));
  }
  GitPtr<git_revwalk> walk(raw);
  if (const int rc = git_revwalk_push(walk.get(), &range->head); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to push HEAD: {}", git2_error_text(rc))));
  }
  // Hiding a commit hides its ancestors too. With base A-B-C and D, E built on B, the walk yields
  // E and D. When HEAD is itself the merge base, it yields nothing and the result is an empty
  // list.
  if (const int rc = git_revwalk_hide(walk.get(), &range->merge_base); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to hide merge-base: {}", git2_error_text(rc))));
  }
  std::vector<CommitSubject> out;
  git_oid id{};
  int rc = 0;
  while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
    git_commit* commit_raw = nullptr;
    if (const int lrc = git_commit_lookup(&commit_raw, repo, &id); lrc != 0) {
      return fail(AppError::git(fmt::format("Failed to find commit: {}", git2_error_text(lrc))));
    }
    GitPtr<git_commit> commit(commit_raw);
    std::string_view message = git_text(git_commit_message(commit.get()));
    // Without a newline, find gives npos and the whole message is taken. "Fix\r\nBody" is cut to
    // "Fix\r", then to "Fix". The view points into the commit, so the text is copied before this
    // iteration ends.
    std::string_view summary = message.substr(0, message.find('\n'));
    if (summary.ends_with('\r')) summary.remove_suffix(1);
    out.push_back({short_oid_hex(id), std::string(summary)});
  }
  // GIT_ITEROVER is the normal end of the walk. Any other code drops the commits gathered so far,
  // so a partial list is never returned.
  if (rc != GIT_ITEROVER) return fail(AppError::git(fmt::format("Failed to walk commits: {}", git2_error_text(rc))));
  return out;
}

Result<DiffStats> diff_stats_since_base(git_repository* repo, const std::string& base_branch) {
  auto range = range_since_base(repo, base_branch);
  if (!range) return fail(range.error());
  auto base_tree = commit_tree(repo, range->merge_base, "Failed to find base commit", "Failed to get base tree");
  if (!base_tree) return fail(base_tree.error());
  git_diff* raw = nullptr;
  // The worktree as it is, new files too: what a checkpoint saved now holds.
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  // Without the recurse flag a new folder would count as one entry, and without the content flag
  // the lines of new files would be missing from the insertions.
  options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  if (const int rc = git_diff_tree_to_workdir_with_index(&raw, repo, base_tree->get(), &options); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to get diff stats: {}", git2_error_text(rc))));
  }
  GitPtr<git_diff> diff(raw);
  git_diff_stats* stats = nullptr;
  if (const int rc = git_diff_get_stats(&stats, diff.get()); rc != 0) {
    return fail(AppError::git(fmt::format("Failed to get diff stats: {}", git2_error_text(rc))));
  }
  DiffStats out{git_diff_stats_files_changed(stats), git_diff_stats_insertions(stats), git_diff_stats_deletions(stats)};
  git_diff_stats_free(stats);
  return out;
}

}  // namespace quaverlin::environment
