/*
 * Counts, through libgit2's graph walk, the commits each of two tips has that the other lacks, for
 * the current HEAD against an upstream, a base branch or a given revision. A side that cannot be
 * resolved gives a default AheadBehind; hard failures are reported by upstream_ahead_behind alone.
 * Where a libgit2 call fails in an expected way its error state is cleared, so a later message
 * does not pick up an earlier miss.
 */
#include "environment/ahead_behind.hpp"

#include "environment/repository.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(n); }

Result<AheadBehind> counted(git_repository* repo, const git_oid& local, const git_oid& other) {
  std::size_t ahead = 0, behind = 0;
  if (int rc = git_graph_ahead_behind(&ahead, &behind, repo, &local, &other); rc < 0) {
    return fail(git_step_error("Failed to get ahead/behind", rc));
  }
  return AheadBehind{narrow(ahead), narrow(behind)};
}

}  // namespace

std::optional<AheadBehind> graph_ahead_behind(git_repository* repo, const git_oid& local, const git_oid& other) {
  std::size_t ahead = 0, behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, &local, &other) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  return AheadBehind{narrow(ahead), narrow(behind)};
}

// Tries the configured upstream, then origin's branch of the same name, then the base branch on
// origin, then the local base branch; the first that resolves decides.
Result<AheadBehind> upstream_ahead_behind(git_repository* repo, const std::optional<std::string>& base_branch) {
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, repo) < 0) {
    git_error_clear();
    return AheadBehind{};
  }
  GitPtr<git_reference> head(head_raw);
  // On a detached HEAD the reference is HEAD itself, not one under refs/heads/, so there is no
  // branch to find an upstream for.
  if (!git_reference_is_branch(head.get())) return AheadBehind{};
  std::string name = git_reference_shorthand(head.get());
  if (!text::is_valid_utf8(name)) return AheadBehind{};
  git_reference* local_raw = nullptr;
  if (git_branch_lookup(&local_raw, repo, name.c_str(), GIT_BRANCH_LOCAL) < 0) {
    git_error_clear();
    return AheadBehind{};
  }
  GitPtr<git_reference> local(local_raw);
  const git_oid* local_tip = git_reference_target(local.get());
  if (!local_tip) return fail(AppError::git("No local target"));

  git_reference* upstream_raw = nullptr;
  if (git_branch_upstream(&upstream_raw, local.get()) == 0) {
    GitPtr<git_reference> upstream(upstream_raw);
    const git_oid* upstream_tip = git_reference_target(upstream.get());
    if (!upstream_tip) return fail(AppError::git("No upstream target"));
    return counted(repo, *local_tip, *upstream_tip);
  }
  // Also reached when an upstream is configured but its tracking ref is gone, so the lookup by
  // name still gets its turn.
  git_error_clear();
  if (auto origin_tip = resolve_ref_oid(repo, "refs/remotes/origin/" + name)) {
    return counted(repo, *local_tip, *origin_tip);
  }
  if (base_branch) {
    auto base_tip = resolve_ref_oid(repo, "refs/remotes/origin/" + *base_branch);
    if (!base_tip) base_tip = local_branch_oid(repo, *base_branch);
    if (base_tip) {
      auto counts = graph_ahead_behind(repo, *local_tip, *base_tip);
      // Against a base just the ahead half is kept: 3 commits on a branch whose base gained 5 give
      // {3, 0} here, while base_ahead_behind gives {3, 5}.
      return AheadBehind{counts ? counts->ahead : 0, 0};
    }
  }
  return AheadBehind{};
}

AheadBehind base_ahead_behind(git_repository* repo, const std::string& base_branch) {
  // HEAD is resolved straight to a commit with no test for a branch, unlike in
  // upstream_ahead_behind.
  auto head = resolve_ref_oid(repo, "HEAD");
  if (!head) return {};
  auto base = resolve_ref_oid(repo, "refs/remotes/origin/" + base_branch);
  if (!base) base = resolve_ref_oid(repo, "refs/heads/" + base_branch);
  if (!base) return {};
  return graph_ahead_behind(repo, *head, *base).value_or(AheadBehind{});
}

AheadBehind revision_ahead_behind(git_repository* repo, const std::string& revision) {
  auto head = resolve_ref_oid(repo, "HEAD");
  if (!head) return {};
  auto other = rev_parse_oid(repo, revision);
  if (!other) return {};
  return graph_ahead_behind(repo, *head, *other).value_or(AheadBehind{});
}

}  // namespace quaverlin::environment
