#include "environments/consent.hpp"

#include <fmt/format.h>

namespace quaverlin::environments {

std::string_view consent_action_text(ConsentAction action) {
  switch (action) {
    case ConsentAction::direnv_allow:
      return "direnv allow";
    case ConsentAction::mise_trust:
      return "mise trust";
    case ConsentAction::startup_commands:
      return "the project's start-up commands";
  }
  return "this command";
}

Result<void> require_consent(const ProjectConsent& consent, const std::string& project_id, ConsentAction action) {
  if (consent.granted(project_id, action)) return {};
  return std::unexpected(error::AppError::user_message(fmt::format(
      "Quaverlin does not run {} for this project without your consent: turn on the project setting \"{}\" "
      "after reviewing what the repository would run.",
      consent_action_text(action), consent_setting_name)));
}

}  // namespace quaverlin::environments
