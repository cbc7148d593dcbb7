#include "environment/default_branches.hpp"

#include <algorithm>
#include <array>

#include "environment/repository.hpp"

namespace quaverlin::environment {
namespace {

constexpr std::array<const char*, 4> kDevelopmentCandidates = {"develop", "dev", "main", "master"};
constexpr std::array<const char*, 4> kProductionCandidates = {"production", "prod", "main", "master"};

struct BranchNames {
  std::vector<std::string> origin;
  std::vector<std::string> local;
};

bool candidate_exists(git_repository* repo, const BranchNames& names, const std::string& name) {
  bool listed = std::ranges::find(names.origin, name) != names.origin.end() ||
                std::ranges::find(names.local, name) != names.local.end();
  if (!listed) return false;
  return rev_parse_oid(repo, "refs/heads/" + name) || rev_parse_oid(repo, "refs/remotes/origin/" + name);
}

}  // namespace

DefaultBranches detect_default_branches(git_repository* repo) {
  BranchNames names;
  for (auto& remote : list_remote_branches(repo).value_or(std::vector<std::string>{})) {
    if (remote.starts_with("origin/")) names.origin.push_back(remote.substr(7));
  }
  names.local = list_local_branches(repo).value_or(std::vector<std::string>{});

  DefaultBranches found{"main", std::nullopt};
  for (const char* candidate : kDevelopmentCandidates) {
    if (candidate_exists(repo, names, candidate)) {
      found.development = candidate;
      break;
    }
  }
  for (const char* candidate : kProductionCandidates) {
    if (candidate != found.development && candidate_exists(repo, names, candidate)) {
      found.production = candidate;
      break;
    }
  }
  return found;
}

bool remote_branch_unrelated_to(git_repository* repo, const std::string& branch,
                                const std::vector<std::string>& others) {
  auto tip = resolve_ref_oid(repo, "refs/remotes/origin/" + branch);
  if (!tip) return false;
  for (const auto& other : others) {
    auto other_tip = resolve_ref_oid(repo, "refs/remotes/origin/" + other);
    if (!other_tip) continue;
    if (git_oid_equal(&*tip, &*other_tip)) return false;
    git_oid base;
    if (git_merge_base(&base, repo, &*tip, &*other_tip) == 0) return false;
    git_error_clear();
  }
  return true;
}

}  // namespace quaverlin::environment
