#pragma once
// Guessing a repository's development and production branches from the
// branch names it has, and telling branches of unrelated histories apart.

#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

struct DefaultBranches {
  std::string development;                // "develop", "dev", "main", "master"; "main" when none exists
  std::optional<std::string> production;  // "production", "prod", "main", "master", not the development one
  friend bool operator==(const DefaultBranches&, const DefaultBranches&) = default;
};

// Never fails: unreadable branch lists count as empty.
DefaultBranches detect_default_branches(git_repository* repo);

// Whether origin's `branch` exists and shares no history with any of the
// `others` that exist on origin. False on every failure.
bool remote_branch_unrelated_to(git_repository* repo, const std::string& branch,
                                const std::vector<std::string>& others);

}  // namespace quaverlin::environment
