/*
 * Collects branches and tags into one list, turns a name typed without its folder into an object
 * id, and counts the commits between two such names. Branches come through for_each_branch, with
 * the program's own bookkeeping branches filtered out as they are visited, and tags follow. The
 * comparison resolves both of its names by the same search order as any other name, so origin's
 * copy of a branch is preferred over the local one.
 */
#include "environment/repo_refs.hpp"

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "environment/tags.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

// Names here start with the remote, as in "origin/quaverlin/config", so the tests look at the end
// or the middle of the name, where is_hidden_branch can look at its start. "origin/HEAD" is a
// pointer to another branch and is left out too.
bool hidden_remote_branch(std::string_view name) {
  return name.find("/HEAD") != std::string_view::npos || name.ends_with("/quaverlin/config") ||
         name.find("/quaverlin/deleted/") != std::string_view::npos;
}

Result<void> append_branches(git_repository* repo, git_branch_t kind, const std::optional<git_oid>& head,
                             std::vector<RefInfo>& refs) {
  auto append = [&](git_reference* ref, std::string_view raw_name) {
    std::string name = text::utf8_or_empty(raw_name);
    const git_oid* target = git_reference_target(ref);
    if (kind == GIT_BRANCH_LOCAL) {
      if (is_hidden_branch(name)) return;
      bool is_head = target && head ? git_oid_equal(target, &*head) : (!target && !head);
      refs.push_back({name, RefType::local_branch, target ? oid_hex(*target) : std::string(), is_head});
    } else {
      if (hidden_remote_branch(name)) return;
      refs.push_back({name, RefType::remote_branch, target ? oid_hex(*target) : std::string(), false});
    }
  };
  // A ref that cannot be read is passed over, so one broken branch does not cost the caller the
  // whole list; only a walk that cannot start fails.
  return for_each_branch(repo, kind,
                         kind == GIT_BRANCH_LOCAL ? "Failed to list branches" : "Failed to list remote branches",
                         UnreadableBranch::skip, append);
}

}  // namespace

bool is_hidden_branch(std::string_view short_name) {
  return short_name == "quaverlin/config" || short_name.starts_with("quaverlin/deleted/");
}

Result<std::vector<RefInfo>> list_repo_refs(git_repository* repo) {
  std::optional<git_oid> head = resolve_ref_oid(repo, "HEAD");
  std::vector<RefInfo> refs;
  if (auto r = append_branches(repo, GIT_BRANCH_LOCAL, head, refs); !r) return fail(r.error());
  if (auto r = append_branches(repo, GIT_BRANCH_REMOTE, head, refs); !r) return fail(r.error());
  for_each_tag(repo, [&](std::string_view name, const git_oid& id) { collect_tag_ref(repo, name, id, refs); });
  return refs;
}

Result<git_oid> resolve_named_ref_oid(git_repository* repo, const std::string& name) {
  int rc = 0;
  // "HEAD" is the worktree's own branch, never origin's default one.
  if (name == "HEAD") {
    git_oid id;
    rc = git_reference_name_to_id(&id, repo, "HEAD");
    if (rc == 0) return id;
    return fail(AppError::git(fmt::format("Cannot resolve ref '{}': {}", name, git2_error_text(rc))));
  }
  // A full name is taken as it is: "refs/heads/main" is the branch here,
  // even where origin has a copy.
  if (name.starts_with("refs/")) {
    git_oid id;
    rc = git_reference_name_to_id(&id, repo, name.c_str());
    if (rc == 0) return id;
    return fail(AppError::git(fmt::format("Cannot resolve ref '{}': {}", name, git2_error_text(rc))));
  }
  // The order decides which ref wins: "main" gives origin's copy if there is one, else the local
  // branch. "origin/main" misses under the first prefix and is found under the second.
  for (const char* prefix : {"refs/remotes/origin/", "refs/remotes/", "refs/heads/", "refs/tags/"}) {
    git_oid id;
    rc = git_reference_name_to_id(&id, repo, (prefix + name).c_str());
    if (rc == 0) return id;
    // The error of the last prefix stays in place, since the message below reads it.
    if (prefix != std::string_view("refs/tags/")) git_error_clear();
  }
  return fail(AppError::git(fmt::format("Cannot resolve ref '{}': {}", name, git2_error_text(rc))));
}

Result<BranchComparison> compute_ahead_behind(git_repository* repo, const std::string& source,
                                              const std::string& target) {
  auto source_id = resolve_named_ref_oid(repo, source);
  if (!source_id) return fail(source_id.error());
  auto target_id = resolve_named_ref_oid(repo, target);
  if (!target_id) return fail(target_id.error());
  // With three commits only on the source and one only on the target, this gives ahead 3 and
  // behind 1.
  std::size_t ahead = 0, behind = 0;
  if (int rc = git_graph_ahead_behind(&ahead, &behind, repo, &*source_id, &*target_id); rc < 0) {
    return fail(git_step_error("Failed to compute ahead/behind", rc));
  }
  return BranchComparison{ahead, behind};
}

}  // namespace quaverlin::environment
