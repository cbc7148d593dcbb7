/*
 * Finds the version manager configurations of a worktree that need trust, checks each file against
 * the project's consent and runs the trust step for those it covers. The check and the trust run
 * take the same list of detected managers and put the same question per file, so both judge a file
 * by the same rule. They differ on a refusal: the check stops at the first, the trust run records
 * it and goes on.
 */
#include "environments/worktree_trust.hpp"

#include "environments/version_manager_detection.hpp"
#include "environments/version_manager_env.hpp"
#include "logging/logger.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environments {

namespace {

auto log() { return logging::logger("quaverlin_lib::environment::version_manager"); }

// Everything but mise maps to the direnv action, so this is meaningful only for managers that need
// trust.
ConsentAction action_for(VersionManager manager) {
  return manager == VersionManager::mise ? ConsentAction::mise_trust : ConsentAction::direnv_allow;
}

// Asks about a single file, so that a refusal concerns that file alone and not the manager's whole
// list.
Result<void> check_file(const ProjectConsent& consent, const std::string& project_id, const DetectedManager& manager,
                        const std::filesystem::path& worktree, const std::filesystem::path& file) {
  return consent.granted_for_files(project_id, action_for(manager.manager), {trust_file_of(worktree, file)});
}

}  // namespace

std::vector<DetectedManager> managers_needing_trust(const std::filesystem::path& worktree) {
  // Only mise and direnv are trusted: where neither is installed, no file of
  // the worktree needs it, and the walk through every folder is spared.
  if (!find_version_manager_executable(VersionManager::mise) &&
      !find_version_manager_executable(VersionManager::direnv)) {
    return {};
  }
  std::vector<DetectedManager> to_trust;
  for (auto& manager : detect_version_managers(worktree)) {
    // Both conditions must hold: a manager that needs trust but has no project configuration here
    // gives nothing to approve.
    if (manager.requires_trust && manager.has_project_config) to_trust.push_back(std::move(manager));
  }
  return to_trust;
}

Result<void> check_worktree_trust(const ProjectConsent& consent, const std::string& project_id,
                                  const std::filesystem::path& worktree) {
  // Detects afresh on each call; a caller that goes on to trust can detect once and pass the list
  // to both overloads.
  return check_worktree_trust(consent, project_id, worktree, managers_needing_trust(worktree));
}

Result<void> check_worktree_trust(const ProjectConsent& consent, const std::string& project_id,
                                  const std::filesystem::path& worktree, const std::vector<DetectedManager>& to_trust) {
  for (const auto& manager : to_trust) {
    for (const auto& file : manager.config_files) {
      // The refusal is returned unchanged, so its text is the one the consent gave. An empty list
      // falls through to success.
      if (auto allowed = check_file(consent, project_id, manager, worktree, file); !allowed) return allowed;
    }
  }
  return {};
}

WorktreeTrustReport trust_worktree_version_managers(const ProjectConsent& consent, const std::string& project_id,
                                                    const std::filesystem::path& worktree) {
  return trust_worktree_version_managers(consent, project_id, worktree, managers_needing_trust(worktree));
}

WorktreeTrustReport trust_worktree_version_managers(const ProjectConsent& consent, const std::string& project_id,
                                                    const std::filesystem::path& worktree,
                                                    const std::vector<DetectedManager>& to_trust) {
  WorktreeTrustReport report;
  // The report's default outcome, nothing_to_trust, stands here.
  if (to_trust.empty()) return report;

  // Assumed until a refusal changes it; nothing sets it back, so one refused file among three
  // gives refused even though the other two were trusted.
  report.outcome = WorktreeTrust::trusted;
  for (const auto& manager : to_trust) {
    // Added before the consent is asked, so the report lists refused files too.
    report.files.insert(report.files.end(), manager.config_files.begin(), manager.config_files.end());
    // Asked per file, just before its command runs: a refusal for one file
    // leaves the others' trust as the consent allows, and a file that changes
    // after the check is the only window left open.
    for (const auto& file : manager.config_files) {
      if (auto allowed = check_file(consent, project_id, manager, worktree, file); !allowed) {
        report.outcome = WorktreeTrust::refused;
        if (!report.refusal) report.refusal = allowed.error().text();
        log()->warn("{} not run for {} in project {}: {}", consent_action_text(action_for(manager.manager)),
                    text::lossy_utf8(file.native()), project_id, allowed.error().text());
        continue;
      }
      // A copy narrowed to the one file just checked; passing the manager whole would hand over
      // files not yet asked about or already refused.
      DetectedManager one = manager;
      one.config_files = {file};
      trust_detected_manager(one, worktree);
    }
  }
  return report;
}

}  // namespace quaverlin::environments
