#pragma once
// Trusting a worktree's mise and direnv configurations before anything runs
// there (a new, restored or review worktree). `mise trust` and `direnv allow`
// let the repository run code on this machine, so they run only when the
// project's code consent allows it, and only for files whose content that
// consent approved; otherwise the file stays untrusted and the log names the
// file and the setting that would trust it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environments/consent.hpp"
#include "environments/version_manager_detection.hpp"

namespace quaverlin::environments {

enum class WorktreeTrust {
  nothing_to_trust,  // no installed mise or direnv configures the worktree
  refused,           // configured, but the consent is missing or does not cover a file
  trusted,           // the trust commands ran (each outcome is logged)
};

struct WorktreeTrustReport {
  WorktreeTrust outcome = WorktreeTrust::nothing_to_trust;
  // The configuration files the trust commands ran for, or would have run
  // for had the consent been given.
  std::vector<std::filesystem::path> files;
  // The first refusal's message for the user (it names the file and the
  // setting), when anything was refused.
  std::optional<std::string> refusal;
};

// The installed mise and direnv that configure the worktree, with their
// files: what needs trust. One look through the worktree, which a check and
// the trust that follows it can share.
std::vector<DetectedManager> managers_needing_trust(const std::filesystem::path& worktree);

// The mise and direnv configuration files the trust would run for, each
// checked against the consent, without running anything: nothing when all
// are covered (or none needs trust), else the first refusal.
Result<void> check_worktree_trust(const ProjectConsent& consent, const std::string& project_id,
                                  const std::filesystem::path& worktree);
Result<void> check_worktree_trust(const ProjectConsent& consent, const std::string& project_id,
                                  const std::filesystem::path& worktree, const std::vector<DetectedManager>& to_trust);

// Never fails: a refused file and each command's failure are logged. Each
// file is checked just before its own command runs.
WorktreeTrustReport trust_worktree_version_managers(const ProjectConsent& consent, const std::string& project_id,
                                                    const std::filesystem::path& worktree);
WorktreeTrustReport trust_worktree_version_managers(const ProjectConsent& consent, const std::string& project_id,
                                                    const std::filesystem::path& worktree,
                                                    const std::vector<DetectedManager>& to_trust);

}  // namespace quaverlin::environments
