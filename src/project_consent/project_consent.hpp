#pragma once
// The user's consent, per project, to run code that comes with the project's
// repository (here: the skills tool over the project's skill lock file). A
// consent is stored with a digest of what it allowed; when that content
// changes, the consent no longer holds and the user is asked again.
// Projects the user made on this machine (a local folder without a clone
// address) start allowed; cloned and imported ones start asking.
//
// The table lives in quaverlin.db and is created on first use.

#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"

namespace quaverlin::project_consent {

// The SHA-256 of `content` as lower-case hex: what a consent is bound to.
[[nodiscard]] std::string consent_digest(std::string_view content);

// Whether the consent for `action` holds for exactly this content digest.
Result<bool> consent_granted(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                             std::string_view digest);
Result<void> grant_consent(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                           std::string_view digest);
Result<void> revoke_consent(const db::DbHandle& db, std::string_view project_id, std::string_view action);

// Nothing when the consent holds (or the project starts allowed and was
// never refused); else a user message naming what is refused and the setting
// that grants it.
Result<void> require_consent(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                             std::string_view digest, std::string_view what, std::string_view setting);

}  // namespace quaverlin::project_consent
