#include "project_config/git_config.hpp"

namespace quaverlin::project_config {

std::map<std::string, BranchStrategy> default_branch_strategy_profiles() {
  return {
      {"bugfix", {"Bug Fix", "fix/", BranchStrategyBase::development, std::nullopt}},
      {"feature", {"Feature", "feature/", BranchStrategyBase::development, std::nullopt}},
      {"hotfix", {"Hotfix", "hotfix/", BranchStrategyBase::production, std::nullopt}},
  };
}

}  // namespace quaverlin::project_config
