#include "environment/commands/promotion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/branch_strategies.hpp"
#include "environment/branch_sync.hpp"
#include "environment/branch_turn.hpp"
#include "environment/default_branches.hpp"
#include "environment/fetch.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/target_merge.hpp"
#include "environment/worktree_merge.hpp"

namespace quaverlin::environment::commands {
namespace {

std::vector<std::string> unique(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (auto& n : names) {
    if (std::ranges::find(out, n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

Result<PromoteResult> git_promote_branch(const std::string& path, const std::string& source_branch,
                                         const std::string& target_branch, const ForgeTokenLookup& tokens,
                                         const std::optional<project_config::ProjectGitConfig>& git_config,
                                         std::stop_token stop) {
  for (const auto& branch : {source_branch, target_branch}) {
    if (auto checked = check_branch_name(branch); !checked) return fail(checked.error());
  }
  auto opened = open_repository(path);
  if (!opened) return fail(opened.error());
  git_repository* repo = opened->get();
  // The fetch and the push may take long; a remote gone silent ends them,
  // and so does `stop`.
  const RemoteDeadline limits(kNoRemoteTotalLimit, stop);
  const std::string work = fmt::format("Promoting '{}' into '{}'", source_branch, target_branch);
  // The target moves here and on origin in one turn with every other merge into it.
  const auto turn = wait_for_branch_turn(repo, target_branch, stop);
  if (!turn) return fail(closing_error(work, "Promote again"));
  if (auto fetched = fetch_all_remotes(repo, tokens); !fetched) {
    if (stopped_by(limits, stop)) return fail(closing_error(work, "Promote again"));
    return fail(fetched.error());
  }
  fast_forward_local_branches(repo);
  auto bases = project_base_branch_candidates(resolve_project_git_branches(repo, git_config));
  if (auto synced = sync_local_branches_with_remote(repo, bases); !synced) return fail(synced.error());
  for (const auto& branch : {source_branch, target_branch}) {
    if (auto matches = ensure_branch_matches_origin(repo, branch); !matches) return fail(matches.error());
  }
  if (!local_branch_exists(repo, target_branch)) {
    if (auto created = create_local_branch_from_remote(repo, target_branch); !created) {
      return fail(AppError::git(fmt::format("Target branch '{}' not found locally or in remote: {}", target_branch,
                                            created.error().display())));
    }
  }
  // Moving the branch under a work tree that has it checked out would leave
  // that tree's index at the old tip: its next commit would undo the merge.
  if (auto holder = work_tree_with_branch(repo, target_branch)) {
    return fail(AppError::git(
        fmt::format("Target branch '{}' is checked out in the work tree at {}: switch that work tree to another "
                    "branch, or merge there",
                    target_branch, holder->string())));
  }
  // A source this repository has no branch of (a project's repository
  // keeps only its base branches) is merged as origin has it; both were
  // just found to match origin.
  std::string source_ref = "refs/heads/" + source_branch;
  if (!local_branch_exists(repo, source_branch) && resolve_ref_oid(repo, "refs/remotes/origin/" + source_branch)) {
    source_ref = "refs/remotes/origin/" + source_branch;
  }
  auto before = local_branch_oid(repo, target_branch);
  auto tip = merge_into_target_branch(repo, source_ref, source_branch, target_branch, false, std::nullopt);
  if (!tip) return fail(tip.error());

  std::string merge_type = "merge";
  if (before && oid_hex(*before) == *tip) {
    merge_type = "up_to_date";
  } else if (auto source = resolve_ref_oid(repo, source_ref); source && oid_hex(*source) == *tip) {
    merge_type = "fast_forward";
  }
  if (has_origin_remote(repo)) {
    // A push cut by the limits may have handed its pack over already: origin
    // may hold the merge or not.
    const RemoteDeadline push_limits(kNoRemoteTotalLimit, stop);
    if (auto pushed = push_branch(repo, target_branch, tokens, PushMode::fast_forward); !pushed) {
      // A target left ahead of origin would refuse every later promotion;
      // put back, it takes origin's tip (the merge, if origin holds it) at
      // the next one's fetch. Only from the merge written here: a branch
      // moved on since (a release commit, say) keeps that work, and the user
      // is told where.
      std::optional<std::string> left;
      if (before && merge_type != "up_to_date") {
        git_oid written{};
        if (git_oid_fromstr(&written, tip->c_str()) == 0) {
          left = put_local_branch_back(repo, target_branch, *before, "promotion: push failed, target restored",
                                       written);
        } else {
          left = *tip;
        }
      }
      const std::string local = put_back_text(target_branch, left);
      if (stopped_by(push_limits, stop)) {
        return fail(closing_error(
            work, fmt::format("{}, but origin may already hold the merge, which a new promotion finds; promote again",
                              put_back_text(target_branch, left, true))));
      }
      if (push_limits.cut()) {
        return fail(AppError::git(
            fmt::format("The merge may not have reached origin, and {}: {}. Promote again; a merge origin already "
                        "holds is found then.",
                        local, pushed.error().display())));
      }
      return fail(AppError::git(fmt::format("The merge was not pushed, and {}: {}", local, pushed.error().display())));
    }
  }
  return PromoteResult{std::move(merge_type), std::move(*tip)};
}

Result<std::vector<TargetBranch>> git_list_target_branches(const std::string& path) {
  auto opened = open_repository(path);
  if (!opened) return fail(opened.error());
  git_repository* repo = opened->get();
  DefaultBranches defaults = detect_default_branches(repo);
  std::vector<std::string> bases{defaults.development};
  if (defaults.production && *defaults.production != defaults.development) bases.push_back(*defaults.production);

  const auto origin = collect_origin_branch_names(list_remote_branches(repo).value_or(std::vector<std::string>{}));
  std::vector<std::string> remote(origin.begin(), origin.end());
  std::erase_if(remote, [&](const std::string& b) { return remote_branch_unrelated_to(repo, b, bases); });

  std::vector<TargetBranch> result;
  for (const auto& b : remote) result.push_back({b, false});
  for (const auto& local : unique(list_local_branches(repo).value_or(std::vector<std::string>{}))) {
    if (std::ranges::find(remote, local) != remote.end()) continue;
    if (local.starts_with("quaverlin/") || local.starts_with("feature/")) continue;
    result.push_back({local, true});
  }
  std::ranges::stable_sort(result, {}, &TargetBranch::name);
  return result;
}

Result<std::string> git_merge_from_base(const std::string& path, const std::string& base_branch,
                                        const LockSessionLine& lock) {
  if (auto checked = check_branch_name(base_branch); !checked) return fail(checked.error());
  // The merge moves the branch of the work tree at `path` itself, never one
  // its re-pointed `.git` file leads to.
  auto opened = open_work_tree_at(path);
  if (!opened) return fail(opened.error());
  git_repository* repo = opened->get();
  return with_session_line_step(repo, {LineStart::head, "merging"}, lock, [&] {
    if (!has_origin_remote(repo)) return merge_local_branch(repo, base_branch);
    return merge_remote_branch(repo, "origin/" + base_branch);
  });
}

Result<std::string> git_integrate_from_base(const std::string& path, const std::string& base_branch,
                                            const LockSessionLine& lock) {
  auto opened = open_work_tree_at(path);
  if (!opened) return fail(opened.error());
  git_repository* repo = opened->get();
  return with_session_line_step(repo, {LineStart::head, "bringing the base in"}, lock,
                                [&] { return integrate_from_base_branch(repo, base_branch); });
}

}  // namespace quaverlin::environment::commands
