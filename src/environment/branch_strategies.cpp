/*
 * Decides which branch strategies a project has, which one a session uses and which branch it
 * starts from. effective_branch_strategies merges the configured profiles with the defaults;
 * resolve_branch_strategy picks one profile from that set. resolve_strategy_base_ref then combines
 * the picked profile with the result of resolve_project_git_branches and the session's naming
 * inputs. Base branches are returned as names, without a check that they exist.
 */
#include "environment/branch_strategies.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/default_branches.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::environment {
namespace {

// Profiles other features of the system own; never offered for sessions.
constexpr std::array<std::string_view, 5> kReservedKeys = {"release", "reuse_branch", "pr_review", "inspection",
                                                           "triage"};

// Splits the key at '_' and '-' and capitalises each word: "pr_cleanup" becomes "PR Cleanup".
// "bugfix" needs its own case because it has no separator to split at. A key made of separators
// alone is returned as it is.
std::string label_from_key(const std::string& key) {
  if (key == "feature") return "Feature";
  if (key == "bugfix") return "Bug Fix";
  if (key == "hotfix") return "Hotfix";
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    for (auto& c : word) c = text::ascii_lower(c);
    if (word == "pr") {
      word = "PR";
    } else if (word[0] >= 'a' && word[0] <= 'z') {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  for (char c : key) {
    if (c == '_' || c == '-') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  if (words.empty()) return key;
  return fmt::format("{}", fmt::join(words, " "));
}

}  // namespace

BranchStrategySet effective_branch_strategies(const ProjectGitConfig& git) {
  const auto defaults = project_config::default_branch_strategy_profiles();
  BranchStrategySet set;
  set.default_profile = "feature";
  set.profiles = defaults;
  if (git.branch_strategies) {
    // The configured default counts even when no profiles are configured and the built-in ones
    // stay in place.
    set.default_profile = git.branch_strategies->default_profile;
    if (!git.branch_strategies->profiles.empty()) {
      set.profiles = git.branch_strategies->profiles;
      // Erased before the merge, so this touches the configured profiles and not the defaults
      // added below.
      for (auto reserved : kReservedKeys) set.profiles.erase(std::string(reserved));
      for (const auto& [key, builtin] : defaults) {
        // An existing profile is kept and just its unset fields are filled. base_ref is not among
        // them, so a profile with an explicit base has to bring its own.
        auto [it, inserted] = set.profiles.try_emplace(key, builtin);
        if (inserted) continue;
        auto& profile = it->second;
        if (!profile.label) profile.label = builtin.label;
        if (!profile.branch_prefix) profile.branch_prefix = builtin.branch_prefix;
        if (!profile.base) profile.base = builtin.base;
      }
    }
  }
  // Runs after the merge so that custom profiles, which have no built-in counterpart, get a label
  // too.
  for (auto& [key, profile] : set.profiles) {
    if (!profile.label) profile.label = label_from_key(key);
  }
  // The older prefix matters only without a strategies section; once that section exists, even an
  // empty one, branch_prefix is ignored.
  if (!git.branch_strategies) {
    set.profiles["feature"].branch_prefix = git.branch_prefix.value_or("feature/");
  }
  // The default may name a profile that was erased as reserved or never defined.
  if (!set.profiles.contains(set.default_profile)) set.default_profile = "feature";
  return set;
}

ProjectConfig upgrade_legacy_git_config(ProjectConfig config) {
  if (config.git) {
    // The strategies must be computed before the reset below, because they read the older prefix.
    config.git->branch_strategies = effective_branch_strategies(*config.git);
    config.git->branch_prefix.reset();
  }
  return config;
}

Result<ResolvedBranchStrategy> resolve_branch_strategy(const std::optional<ProjectConfig>& config,
                                                       const std::optional<std::string>& key) {
  ProjectConfig loaded = config ? *config : project_config::make_default_project_config();
  ProjectGitConfig git;
  if (loaded.git) {
    git = *loaded.git;
  } else {
    // Handing over the defaults as explicit strategies keeps the built-in prefix of "feature",
    // which the older-prefix step would otherwise replace.
    git.branch_strategies = BranchStrategySet{"feature", project_config::default_branch_strategy_profiles()};
  }
  BranchStrategySet set = effective_branch_strategies(git);
  std::string chosen = key ? *key : set.profiles.contains(set.default_profile) ? set.default_profile : "feature";
  auto it = set.profiles.find(chosen);
  if (it == set.profiles.end()) {
    return fail(AppError::invalid_operation(fmt::format("Unknown branch strategy '{}'.", chosen)));
  }
  const auto& profile = it->second;
  return ResolvedBranchStrategy{chosen, profile.label, profile.branch_prefix, profile.base, profile.base_ref};
}

ProjectGitBranches resolve_project_git_branches(git_repository* repo, const std::optional<ProjectGitConfig>& git) {
  // With both branches configured, detection is skipped and the repository is not read.
  if (git && git->development_branch && git->production_branch) {
    return {*git->development_branch, git->production_branch};
  }
  DefaultBranches detected = repo ? detect_default_branches(repo) : DefaultBranches{"main", std::nullopt};
  if (!git) return {detected.development, detected.production};
  // Each branch falls back by itself: a configured development "dev" and a detected production
  // "main" give "dev" and "main".
  return {git->development_branch.value_or(detected.development),
          git->production_branch ? git->production_branch : detected.production};
}

std::vector<std::string> project_base_branch_candidates(const ProjectGitBranches& branches) {
  std::vector<std::string> candidates{branches.development};
  if (branches.production && *branches.production != branches.development) {
    candidates.push_back(*branches.production);
  }
  return candidates;
}

Result<std::string> resolve_strategy_base_ref(const ProjectGitBranches& branches,
                                              const ResolvedBranchStrategy& strategy,
                                              const BranchNameContext& context) {
  // A profile without a base behaves as source_derived: the source branch, then the pull request's
  // head, then development. A missing production branch or base_ref is an error instead, so the
  // session doesn't start from a branch the strategy didn't ask for.
  switch (strategy.base.value_or(BranchStrategyBase::source_derived)) {
    case BranchStrategyBase::development: return branches.development;
    case BranchStrategyBase::production:
      if (!branches.production) {
        return fail(AppError::invalid_operation(
            "This branch strategy requires a production branch, but the project does not have one configured or "
            "detected."));
      }
      return *branches.production;
    case BranchStrategyBase::explicit_ref:
      if (!strategy.base_ref) {
        return fail(
            AppError::invalid_operation("Branch strategy requires an explicit base_ref but none is configured."));
      }
      return *strategy.base_ref;
    case BranchStrategyBase::source_derived: break;
  }
  if (context.source_branch) return *context.source_branch;
  if (context.pr_head_branch) return *context.pr_head_branch;
  return branches.development;
}

}  // namespace quaverlin::environment
