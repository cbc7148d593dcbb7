#pragma once
// Consent to run code that comes with a project's repository: its init and
// start-up commands, version-manager trust and the skills tool. One consent
// per project, given for a hash of what it allows; when the project's
// commands change the hash no longer matches and the user is asked again.
// The mise and direnv configuration files the consent lets be trusted are
// approved by content, as they are in the folders the consent is given from;
// a file whose content changed is not trusted until the user allows again.
// Projects created on this machine are allowed whatever they hold; cloned
// and imported ones start without consent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "environments/consent.hpp"
#include "error/app_error.hpp"
#include "project_config/project_config.hpp"
#include "records/record.hpp"

namespace quaverlin::session_registry {

// The per-project setting a refusal names.
inline constexpr std::string_view kCodeConsentSetting = environments::consent_setting_name;

// SHA-256 (hex) over every command of the configuration (type, name, command
// text, shared flag), in list order: what a consent allows.
std::string project_code_content_hash(const project_config::ProjectConfig& config);

struct ProjectCodeConsent {
  std::string project_id;
  bool granted = false;
  // "any" (a project created here), "content" (granted for one hash), or
  // "none" (never granted, or withdrawn).
  std::string mode;
  std::optional<std::string> granted_hash;
  std::string current_hash;
  std::string setting;
  // The commands the current hash covers, in the order they run: what the
  // user is shown before allowing.
  std::vector<project_config::ProjectConfigCommand> commands;
  friend bool operator==(const ProjectCodeConsent&, const ProjectCodeConsent&) = default;
};

constexpr auto describe(records::tag<ProjectCodeConsent>) {
  using R = ProjectCodeConsent;
  using records::field;
  return records::record<R>("ProjectCodeConsent", field("project_id", &R::project_id), field("granted", &R::granted),
                            field("mode", &R::mode), field("granted_hash", &R::granted_hash),
                            field("current_hash", &R::current_hash), field("setting", &R::setting),
                            field("commands", &R::commands));
}

// The stored consent compared with the configuration's current content.
Result<ProjectCodeConsent> read_project_code_consent(const db::Pool& pool, std::string_view project_id,
                                                     const project_config::ProjectConfig& config);
// Grants for the configuration's current content and approves the mise and
// direnv configuration files as they are now in `approve_from` (the project
// folder, a session's worktree), keeping earlier approvals; or withdraws the
// consent with every approval.
Result<void> set_project_code_consent(const db::DbHandle& db, std::string_view project_id,
                                      const project_config::ProjectConfig& config, bool allowed,
                                      const std::vector<std::filesystem::path>& approve_from = {});
// The configuration files (relative path and digest) approved for the project.
Result<std::vector<environments::TrustFile>> approved_trust_files(const db::Pool& pool, std::string_view project_id);
// A project created on this machine: allowed whatever its commands become.
Result<void> allow_project_code_for_created_project(const db::DbHandle& db, std::string_view project_id);

// "<what> did not run: this project's code is not allowed on this device yet.
// Allow it with the project setting 'allow_environment_commands'."
std::string code_consent_refusal(std::string_view what);

// The environments' consent check answered from the table: granted when the
// project's stored consent covers its current configuration, and for files
// only when each one's content was approved (or the project was created here).
class DbProjectConsent final : public environments::ProjectConsent {
 public:
  explicit DbProjectConsent(std::shared_ptr<db::DbSlot> db) : db_(std::move(db)) {}
  [[nodiscard]] bool granted(const std::string& project_id, environments::ConsentAction action) const override;
  [[nodiscard]] Result<void> granted_for_files(const std::string& project_id, environments::ConsentAction action,
                                               const std::vector<environments::TrustFile>& files) const override;

 private:
  std::shared_ptr<db::DbSlot> db_;
};

}  // namespace quaverlin::session_registry
