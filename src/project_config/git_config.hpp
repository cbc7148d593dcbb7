#pragma once
// The git section of a project's configuration: branch strategies, the
// development and production branches, how finished work is integrated and
// how releases are tagged.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_records/forge_type.hpp"
#include "records/record.hpp"

namespace quaverlin::project_config {

enum class IntegrationMode { pr, merge };

constexpr auto describe(records::tag<IntegrationMode>) {
  return records::enumeration<IntegrationMode>("IntegrationMode",
      {{IntegrationMode::pr, "pr"}, {IntegrationMode::merge, "merge"}});
}

enum class BranchStrategyBase { development, production, explicit_ref, source_derived };

constexpr auto describe(records::tag<BranchStrategyBase>) {
  return records::enumeration<BranchStrategyBase>("BranchStrategyBase",
      {{BranchStrategyBase::development, "development"},
       {BranchStrategyBase::production, "production"},
       {BranchStrategyBase::explicit_ref, "explicit"},
       {BranchStrategyBase::source_derived, "source_derived"}});
}

// One named profile of how a session's branch is named and what it starts from.
struct BranchStrategy {
  std::optional<std::string> label;
  std::optional<std::string> branch_prefix;
  std::optional<BranchStrategyBase> base;
  // The ref that base `explicit` starts from.
  std::optional<std::string> base_ref;
  friend bool operator==(const BranchStrategy&, const BranchStrategy&) = default;
};

constexpr auto describe(records::tag<BranchStrategy>) {
  using R = BranchStrategy;
  return records::record<R>("BranchStrategy",
      records::field("label", &R::label).defaulted().skip_if_none(),
      records::field("branch_prefix", &R::branch_prefix).defaulted().skip_if_none(),
      records::field("base", &R::base).defaulted().skip_if_none(),
      records::field("base_ref", &R::base_ref).defaulted().skip_if_none());
}

struct BranchStrategySet {
  // The profile used when none is named.
  std::string default_profile = "feature";
  // Ordered by profile id; a repeated id keeps its later value.
  std::map<std::string, BranchStrategy> profiles;
  friend bool operator==(const BranchStrategySet&, const BranchStrategySet&) = default;
};

constexpr auto describe(records::tag<BranchStrategySet>) {
  using R = BranchStrategySet;
  return records::record<R>("BranchStrategySet",
      records::field("default", &R::default_profile).defaulted(),
      records::field("profiles", &R::profiles).defaulted());
}

struct VersionFileConfig {
  std::string path;
  friend bool operator==(const VersionFileConfig&, const VersionFileConfig&) = default;
};

constexpr auto describe(records::tag<VersionFileConfig>) {
  using R = VersionFileConfig;
  return records::record<R>("VersionFileConfig", records::field("path", &R::path));
}

// One file named by a version-bump request: the shape of VersionFileConfig,
// but a record of its own.
struct VersionFilePath {
  std::string path;
  friend bool operator==(const VersionFilePath&, const VersionFilePath&) = default;
};

constexpr auto describe(records::tag<VersionFilePath>) {
  using R = VersionFilePath;
  return records::record<R>("VersionFilePath", records::field("path", &R::path));
}

struct ReleaseConfig {
  std::vector<VersionFileConfig> version_files;
  std::string tag_prefix = "v";
  friend bool operator==(const ReleaseConfig&, const ReleaseConfig&) = default;
};

constexpr auto describe(records::tag<ReleaseConfig>) {
  using R = ReleaseConfig;
  return records::record<R>("ReleaseConfig",
      records::field("version_files", &R::version_files).defaulted(),
      records::field("tag_prefix", &R::tag_prefix).defaulted());
}

// The forge type as every other reader of the concept takes it: the names in
// any letter case (a hand-edited "GitLab" must not void the whole document).
records::Status read_project_forge_type(records::Decoder& d, std::optional<config_records::ForgeType>& out);
json::Value write_project_forge_type(const std::optional<config_records::ForgeType>& type);

struct ProjectGitConfig {
  // The older single branch prefix: read and kept, never written. The
  // projects code folds it into the effective strategies before it saves.
  std::optional<std::string> branch_prefix;
  std::optional<BranchStrategySet> branch_strategies;
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  IntegrationMode integration_mode = IntegrationMode::pr;
  std::optional<ReleaseConfig> release;
  // The forge that hosts origin, for a host whose name does not say
  // ("git.corp.example"); unset, the name and the project's accounts decide.
  std::optional<config_records::ForgeType> forge_type;
  friend bool operator==(const ProjectGitConfig&, const ProjectGitConfig&) = default;
};

constexpr auto describe(records::tag<ProjectGitConfig>) {
  using R = ProjectGitConfig;
  return records::record<R>("ProjectGitConfig",
      records::field("branch_prefix", &R::branch_prefix).defaulted().never_written(),
      records::field("branch_strategies", &R::branch_strategies).defaulted().skip_if_none(),
      records::field("development_branch", &R::development_branch).defaulted().skip_if_none()
          .alias("base_branch"),
      records::field("production_branch", &R::production_branch).defaulted().skip_if_none(),
      records::field("integration_mode", &R::integration_mode).defaulted()
          .skip_if([](const IntegrationMode& m) { return m == IntegrationMode::pr; }),
      records::field("release", &R::release).defaulted().skip_if_none(),
      records::field("forge_type", &R::forge_type).defaulted().skip_if_none()
          .custom(&read_project_forge_type, &write_project_forge_type));
}

// "bugfix", "feature" and "hotfix", the profiles every project starts from.
std::map<std::string, BranchStrategy> default_branch_strategy_profiles();

}  // namespace quaverlin::project_config
