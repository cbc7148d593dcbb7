#include "environments/worktree_trust.hpp"

#include "environments/version_manager_detection.hpp"
#include "environments/version_manager_env.hpp"
#include "logging/logger.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environments {

namespace {

auto log() { return logging::logger("quaverlin_lib::environment::version_manager"); }

ConsentAction action_for(VersionManager manager) {
  return manager == VersionManager::mise ? ConsentAction::mise_trust : ConsentAction::direnv_allow;
}

}  // namespace

WorktreeTrustReport trust_worktree_version_managers(const ProjectConsent& consent, const std::string& project_id,
                                                    const std::filesystem::path& worktree) {
  WorktreeTrustReport report;
  std::vector<DetectedManager> to_trust;
  for (auto& manager : detect_version_managers(worktree)) {
    if (manager.requires_trust && manager.has_project_config) to_trust.push_back(std::move(manager));
  }
  if (to_trust.empty()) return report;

  report.outcome = WorktreeTrust::trusted;
  for (const auto& manager : to_trust) {
    report.files.insert(report.files.end(), manager.config_files.begin(), manager.config_files.end());
    // The consent is asked per command, and asked before each one runs: a
    // refusal for one manager leaves the other's configuration as it was.
    if (auto allowed = require_consent(consent, project_id, action_for(manager.manager)); !allowed) {
      report.outcome = WorktreeTrust::refused;
      for (const auto& file : manager.config_files) {
        log()->warn("{} not run for {} in project {}: {}", consent_action_text(action_for(manager.manager)),
                    text::lossy_utf8(file.native()), project_id, allowed.error().text());
      }
      continue;
    }
    trust_detected_manager(manager, worktree);
  }
  return report;
}

}  // namespace quaverlin::environments
