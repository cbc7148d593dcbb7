#pragma once
// Trusting a worktree's mise and direnv configurations before anything runs
// there (a new, restored or review worktree). `mise trust` and `direnv allow`
// let the repository run code on this machine, so they run only when the
// project's code consent allows it; without it the worktree stays untrusted
// and the log names the files and the setting that would trust them.

#include <filesystem>
#include <string>
#include <vector>

#include "environments/consent.hpp"

namespace quaverlin::environments {

enum class WorktreeTrust {
  nothing_to_trust,  // no installed mise or direnv configures the worktree
  refused,           // configured, but the project's consent is missing
  trusted,           // the trust commands ran (each outcome is logged)
};

struct WorktreeTrustReport {
  WorktreeTrust outcome = WorktreeTrust::nothing_to_trust;
  // The configuration files the trust commands ran for, or would have run
  // for had the consent been given.
  std::vector<std::filesystem::path> files;
};

// Never fails: a refused consent and each command's failure are logged.
WorktreeTrustReport trust_worktree_version_managers(const ProjectConsent& consent, const std::string& project_id,
                                                    const std::filesystem::path& worktree);

}  // namespace quaverlin::environments
