#pragma once
// Commands that run code from a repository (`direnv allow`, `mise trust`, the
// project's start-up commands) run only with the user's consent for that
// project. The consent table belongs to the sessions; this is the check the
// environment code asks, refusing by default.
//
// Trusting a configuration file lets whatever the file says run on every
// later start, so the consent to trust covers the files' content: the user
// approves the files as they are when the consent is given, and a file whose
// content has changed since (a pull, another branch in a review worktree) is
// refused until the user allows the project's code again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::environments {

enum class ConsentAction { direnv_allow, mise_trust, startup_commands };

// "direnv allow", "mise trust", "the project's start-up commands".
std::string_view consent_action_text(ConsentAction action);

// The per-project setting that grants the consent.
inline constexpr std::string_view consent_setting_name = "allow_environment_commands";

// A configuration file that a trust command would trust.
struct TrustFile {
  // Relative to the folder it belongs to, with '/' separators (".envrc",
  // "api/mise.toml"), so that one approval serves every worktree.
  std::string path;
  // SHA-256 of the content in lower-case hex; empty when the file could not
  // be read (missing, a folder, or larger than the reader takes), which no
  // approval ever matches.
  std::string digest;
  friend bool operator==(const TrustFile&, const TrustFile&) = default;
};

// Largest configuration file whose content is digested (1 MiB).
inline constexpr std::uintmax_t kMaxTrustFileBytes = 1024 * 1024;

// `file`'s entry relative to `folder`.
TrustFile trust_file_of(const std::filesystem::path& folder, const std::filesystem::path& file);

// Every mise and direnv configuration file in `folder` and below (the same
// bounded walk detection makes), whether or not the managers are installed:
// what a consent given from this folder approves. In path order.
std::vector<TrustFile> trust_files_in(const std::filesystem::path& folder);

class ProjectConsent {
 public:
  virtual ~ProjectConsent() = default;
  [[nodiscard]] virtual bool granted(const std::string& project_id, ConsentAction action) const = 0;
  // The consent to trust these files: nothing when given, else the message
  // for the user. By default the plain answer of `granted`, for checks that
  // keep no approved content.
  [[nodiscard]] virtual Result<void> granted_for_files(const std::string& project_id, ConsentAction action,
                                                       const std::vector<TrustFile>& files) const;
};

// Until the sessions' consent table answers, nothing is granted.
class RefuseAllConsent final : public ProjectConsent {
 public:
  [[nodiscard]] bool granted(const std::string&, ConsentAction) const override { return false; }
};

// Nothing when granted; else a user message that names the setting.
Result<void> require_consent(const ProjectConsent& consent, const std::string& project_id, ConsentAction action);

// The refusal for a configuration file whose content the consent does not
// cover; it names the file and the setting.
error::AppError unapproved_trust_file(ConsentAction action, std::string_view path);

}  // namespace quaverlin::environments
