/*
 * Brings a named branch into HEAD by fast-forward, merge commit or rebase. The two merge entry
 * points share one path: check the name, look up the branch by kind, let the library analyse it
 * against HEAD, then take the matching route. Both routes collect the files that block the
 * checkout, so that a refusal can name them. The rebase resolves its upstream through the same
 * lookup but runs the git command line. The last function picks between rebase and merge from the
 * ahead/behind counts.
 */
#include "environment/worktree_merge.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "environment/ahead_behind.hpp"
#include "environment/git_cli.hpp"
#include "environment/repository.hpp"
#include "environment/work_tree_branches.hpp"

namespace quaverlin::environment {
namespace {

// Peels whatever HEAD resolves to down to its commit. The id lives inside the commit object, so it
// is turned into text before the object is freed.
Result<std::string> head_commit_id(git_repository* repo) {
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, repo); rc < 0) return fail(git_step_error("Failed to get HEAD", rc));
  GitPtr<git_reference> head(raw);
  git_object* commit = nullptr;
  if (int rc = git_reference_peel(&commit, head.get(), GIT_OBJECT_COMMIT); rc < 0) {
    return fail(git_step_error("Failed to get commit", rc));
  }
  std::string id = oid_hex(*git_object_id(commit));
  git_object_free(commit);
  return id;
}

// The files whose uncommitted changes a checkout refuses to overwrite, as
// the library finds them.
int note_refused_path(git_checkout_notify_t, const char* path, const git_diff_file*, const git_diff_file*,
                      const git_diff_file*, void* payload) {
  // The path is copied into the caller's list. Returning 0 lets the checkout go on, so further
  // files in the way are collected too; another value would stop it at the first.
  if (path != nullptr) static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
  return 0;
}

// The options keep a bare pointer to `paths`, so the list must outlive the checkout or merge they
// are passed to.
void note_refusals(git_checkout_options& options, std::vector<std::string>& paths) {
  options.notify_flags |= GIT_CHECKOUT_NOTIFY_CONFLICT;
  options.notify_cb = note_refused_path;
  options.notify_payload = &paths;
}

// A checkout refused because it would overwrite uncommitted changes names
// the files it found in the way (nothing is left half done or in progress);
// any other failure, and a refusal the library names no file for, is the
// library's own text.
AppError checkout_error(std::string_view step, int rc, const std::vector<std::string>& paths) {
  const std::string library = git2_error_text(rc);
  if (rc != GIT_ECONFLICT || paths.empty()) return AppError::git(fmt::format("{}: {}", step, library));
  // At most ten files are spelled out: with 12 paths the text lists the first ten and ends in "
  // and 2 more".
  constexpr std::size_t kNamed = 10;
  std::string named;
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) named += (i == 0 ? "" : ", ") + paths[i];
  if (paths.size() > kNamed) named += fmt::format(" and {} more", paths.size() - kNamed);
  return AppError::git(fmt::format("{}: uncommitted changes to {} would be overwritten ({})", step, named, library));
}

// Checks the merged commit's tree out first and only then moves the branch,
// so a checkout refused by local changes leaves branch and work tree as they
// were rather than a branch whose files don't match it.
Result<std::string> fast_forward(git_repository* repo, const git_annotated_commit* theirs, const std::string& name) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo, git_annotated_commit_id(theirs)); rc < 0) {
    return fail(git_step_error("Failed to find commit", rc));
  }
  GitPtr<git_commit> commit(raw);
  git_reference* head_raw = nullptr;
  if (int rc = git_repository_head(&head_raw, repo); rc < 0) return fail(git_step_error("Failed to get HEAD", rc));
  // The library resolves HEAD here, so on a checked-out branch this is the branch's own reference,
  // and setting its target below moves the branch while HEAD keeps naming it.
  GitPtr<git_reference> head(head_raw);
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  // With filters disabled the library writes blobs as stored, without conversions such as line
  // endings.
  checkout.disable_filters = writes_commit_bytes(repo) ? 1 : 0;
  std::vector<std::string> refused;
  note_refusals(checkout, refused);
  if (int rc = git_checkout_tree(repo, reinterpret_cast<git_object*>(commit.get()), &checkout); rc < 0) {
    return fail(checkout_error("Failed to checkout", rc, refused));
  }
  std::string log = fmt::format("Fast-forward merge of {}", name);
  git_reference* moved = nullptr;
  // The text in `log` goes into the reference's log. The library hands back a new reference object
  // for the moved branch; it isn't needed and is freed at once.
  if (int rc = git_reference_set_target(&moved, head.get(), git_commit_id(commit.get()), log.c_str()); rc < 0) {
    return fail(git_step_error("Failed to fast-forward", rc));
  }
  git_reference_free(moved);
  return oid_hex(*git_commit_id(commit.get()));
}

// The library merges into index and work tree and records the merge as in progress; the commit is
// then built here from the index. A failure after git_merge has succeeded returns before the state
// clean-up, so the merge stays in progress.
Result<std::string> merge_commit(git_repository* repo, const git_annotated_commit* theirs,
                                 const std::string& message) {
  git_merge_options merge_opts = GIT_MERGE_OPTIONS_INIT;
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  checkout.disable_filters = writes_commit_bytes(repo) ? 1 : 0;
  std::vector<std::string> refused;
  note_refusals(checkout, refused);
  const git_annotated_commit* heads[] = {theirs};
  if (int rc = git_merge(repo, heads, 1, &merge_opts, &checkout); rc < 0) {
    return fail(checkout_error("Merge failed", rc, refused));
  }
  // Opened after the merge, since this is where its outcome and any conflicts are found.
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  // Must come before the tree is written: an index with conflicting entries can't be turned into a
  // tree.
  if (git_index_has_conflicts(index->get())) {
    return fail(AppError::git("CONFLICT: Merge has conflicts that need to be resolved."));
  }
  auto tree = write_index_tree(repo, index->get());
  if (!tree) return fail(tree.error());
  auto signature = commit_signature(repo);
  if (!signature) return fail(signature.error());
  auto ours = head_commit(repo);
  if (!ours) return fail(ours.error());
  git_commit* theirs_raw = nullptr;
  if (int rc = git_commit_lookup(&theirs_raw, repo, git_annotated_commit_id(theirs)); rc < 0) {
    return fail(git_step_error("Failed to find merge commit", rc));
  }
  GitPtr<git_commit> their_commit(theirs_raw);
  // The current HEAD commit comes first. The library requires the first parent to be the tip of
  // the reference it updates, here "HEAD", and first-parent history then follows the checked-out
  // branch.
  const git_commit* parents[] = {ours->get(), their_commit.get()};
  git_oid id;
  if (int rc = git_commit_create(&id, repo, "HEAD", signature->get(), signature->get(), nullptr, message.c_str(),
                                 tree->get(), 2, parents);
      rc < 0) {
    return fail(git_step_error("Failed to create merge commit", rc));
  }
  // Ends the merge in progress, and only once the commit exists; done earlier, a failed commit
  // would lose the record of what was being merged.
  if (int rc = git_repository_state_cleanup(repo); rc < 0) return fail(git_step_error("Failed to cleanup state", rc));
  return oid_hex(id);
}

// The branch `name` of `kind` itself: a remote-tracking branch under
// "refs/remotes/", a local one under "refs/heads/". Never a revision search,
// where a tag or a local branch of the same short name ("origin/main")
// comes first.
Result<GitPtr<git_reference>> lookup_branch(git_repository* repo, const std::string& name, git_branch_t kind) {
  git_reference* raw = nullptr;
  if (int rc = git_branch_lookup(&raw, repo, name.c_str(), kind); rc < 0) {
    return fail(AppError::git(fmt::format("{} '{}' not found: {}", kind == GIT_BRANCH_LOCAL ? "Branch" : "Remote branch",
                                          name, git2_error_text(rc))));
  }
  return GitPtr<git_reference>(raw);
}

// The name is checked before it reaches the library or an error text built from it. `kind` selects
// both the namespace searched and the wording of the merge message.
Result<std::string> merge_branch(git_repository* repo, const std::string& name, git_branch_t kind) {
  if (auto checked = check_branch_name(name); !checked) return fail(checked.error());
  auto branch = lookup_branch(repo, name, kind);
  if (!branch) return fail(branch.error());
  git_annotated_commit* annotated_raw = nullptr;
  if (int rc = git_annotated_commit_from_ref(&annotated_raw, repo, branch->get()); rc < 0) {
    return fail(git_step_error("Failed to get annotated commit", rc));
  }
  GitPtr<git_annotated_commit> theirs(annotated_raw);
  git_merge_analysis_t analysis{};
  git_merge_preference_t preference{};
  const git_annotated_commit* heads[] = {theirs.get()};
  if (int rc = git_merge_analysis(&analysis, &preference, repo, heads, 1); rc < 0) {
    return fail(git_step_error("Merge analysis failed", rc));
  }
  // The order of these tests matters, as the analysis is a set of flags: a branch that can be
  // fast-forwarded is also marked as a normal merge, so testing for normal first would create a
  // needless merge commit. When HEAD already holds the branch, HEAD's current commit is the
  // result.
  if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return head_commit_id(repo);
  if (analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) return fast_forward(repo, theirs.get(), name);
  if (!(analysis & GIT_MERGE_ANALYSIS_NORMAL)) return fail(AppError::git("Merge not possible"));
  // Without head information the name is empty and the message ends after "into ". For local
  // branch "dev" and head "main" it reads "Merge branch 'dev' into main".
  std::string head = get_head_info(repo).value_or(std::string());
  std::string message = kind == GIT_BRANCH_LOCAL ? fmt::format("Merge branch '{}' into {}", name, head)
                                                 : fmt::format("Merge remote branch '{}' into {}", name, head);
  return merge_commit(repo, theirs.get(), message);
}

}  // namespace

Result<std::string> merge_local_branch(git_repository* repo, const std::string& branch) {
  return merge_branch(repo, branch, GIT_BRANCH_LOCAL);
}

Result<std::string> merge_remote_branch(git_repository* repo, const std::string& branch) {
  return merge_branch(repo, branch, GIT_BRANCH_REMOTE);
}

Result<std::string> rebase_onto_origin_branch(git_repository* repo, const std::string& branch) {
  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no work tree to run the rebase in.
  if (!workdir) return fail(AppError::git("No working directory"));
  if (auto checked = check_branch_name(branch); !checked) return fail(checked.error());
  // git takes the upstream by its full name: a short one is searched for
  // among tags and local branches before origin's copies.
  const bool origin = has_origin_remote(repo);
  // For "main" with an origin this looks up "origin/main" as a remote-tracking branch and yields
  // "refs/remotes/origin/main"; without one it yields "refs/heads/main".
  auto upstream =
      lookup_branch(repo, origin ? "origin/" + branch : branch, origin ? GIT_BRANCH_REMOTE : GIT_BRANCH_LOCAL);
  if (!upstream) return fail(upstream.error());
  const std::string full_name = git_reference_name(upstream->get());
  // After --end-of-options git takes what follows as an argument, never as an option.
  auto output = run_git({.cwd = std::filesystem::path(workdir), .args = {"rebase", "--end-of-options", full_name}});
  if (!output) return fail(AppError::git(fmt::format("Failed to run git rebase: {}", output.error().text())));
  // Git ran but ended with an error, which includes a stop on conflicts. The rebase isn't aborted
  // here, so the caller may find it still in progress.
  if (!output->success()) {
    return fail(AppError::git(fmt::format("Rebase failed: {}", git_output_text(output->stderr_text))));
  }
  return git_output_text(output->stdout_text);
}

Result<std::string> integrate_from_base_branch(git_repository* repo, const std::string& base_branch) {
  if (auto checked = check_branch_name(base_branch); !checked) return fail(checked.error());
  auto counts = upstream_ahead_behind(repo, std::nullopt);
  // Counts that can't be had are treated like a branch that isn't behind: both rebase. With base
  // "main", an origin and a branch 3 commits behind its upstream, the code goes on to merge
  // "origin/main", which keeps the branch's existing commits instead of rewriting them.
  if (!counts || counts->behind == 0) return rebase_onto_origin_branch(repo, base_branch);
  if (!has_origin_remote(repo)) return merge_local_branch(repo, base_branch);
  return merge_remote_branch(repo, "origin/" + base_branch);
}

}  // namespace quaverlin::environment
