#pragma once
// A project's branch strategies as the session creation uses them: the set in
// force, the profile chosen for a new session and the base branch it starts
// from, and the project's development and production branches.

#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "project_config/project_config.hpp"

namespace quaverlin::environment {

using project_config::BranchStrategy;
using project_config::BranchStrategyBase;
using project_config::BranchStrategySet;
using project_config::ProjectConfig;
using project_config::ProjectGitConfig;

// The strategy set in force for a git section: the configured profiles
// without the reserved keys, completed with the default profiles and labels;
// without configured profiles, the defaults with the section's older branch
// prefix on "feature".
BranchStrategySet effective_branch_strategies(const ProjectGitConfig& git);

// The configuration with its git section's strategies made explicit and the
// older single branch prefix folded in and cleared.
ProjectConfig upgrade_legacy_git_config(ProjectConfig config);

struct ResolvedBranchStrategy {
  std::string key;
  std::optional<std::string> label;
  std::optional<std::string> branch_prefix;
  std::optional<BranchStrategyBase> base;
  std::optional<std::string> base_ref;
  friend bool operator==(const ResolvedBranchStrategy&, const ResolvedBranchStrategy&) = default;
};

// The naming inputs of a new session's branch.
struct BranchNameContext {
  std::optional<std::string> issue_key;
  std::optional<std::string> title;
  std::optional<std::string> source_branch;
  std::optional<std::string> pr_head_branch;
};

// The profile `key` names (used as given, even empty), else the set's default
// profile, else "feature". `config` is the project's loaded configuration;
// none stands for a project without a configuration file.
// Fails with "Unknown branch strategy '{}'." (invalid operation).
Result<ResolvedBranchStrategy> resolve_branch_strategy(const std::optional<ProjectConfig>& config,
                                                       const std::optional<std::string>& key);

struct ProjectGitBranches {
  std::string development;
  std::optional<std::string> production;
  friend bool operator==(const ProjectGitBranches&, const ProjectGitBranches&) = default;
};

// The configured development and production branches, each else the one
// detected in the repository (development "main" when none is found or
// `repo` is null).
ProjectGitBranches resolve_project_git_branches(git_repository* repo, const std::optional<ProjectGitConfig>& git);

// The development branch, then the production branch when it differs: the
// base branches to keep in step with origin.
std::vector<std::string> project_base_branch_candidates(const ProjectGitBranches& branches);

// The branch a new session of this strategy starts from.
Result<std::string> resolve_strategy_base_ref(const ProjectGitBranches& branches,
                                              const ResolvedBranchStrategy& strategy,
                                              const BranchNameContext& context);

}  // namespace quaverlin::environment
