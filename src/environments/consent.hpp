#pragma once
// Commands that run code from a repository (`direnv allow`, `mise trust`, the
// project's start-up commands) run only with the user's consent for that
// project. The consent table belongs to the sessions; this is the check the
// environment code asks, refusing by default.

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::environments {

enum class ConsentAction { direnv_allow, mise_trust, startup_commands };

// "direnv allow", "mise trust", "the project's start-up commands".
std::string_view consent_action_text(ConsentAction action);

// The per-project setting that grants the consent.
inline constexpr std::string_view consent_setting_name = "allow_environment_commands";

class ProjectConsent {
 public:
  virtual ~ProjectConsent() = default;
  [[nodiscard]] virtual bool granted(const std::string& project_id, ConsentAction action) const = 0;
};

// Until the sessions' consent table answers, nothing is granted.
class RefuseAllConsent final : public ProjectConsent {
 public:
  [[nodiscard]] bool granted(const std::string&, ConsentAction) const override { return false; }
};

// Nothing when granted; else a user message that names the setting.
Result<void> require_consent(const ProjectConsent& consent, const std::string& project_id, ConsentAction action);

}  // namespace quaverlin::environments
