#pragma once
// Commits pushed to a session's branch from outside the application: a base
// update would rewrite the line under them, so the start looks for them first.
#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "substrate/publish/external_commits.hpp"

namespace quaverlin::base_update {

// What the session's branch on origin carries beyond its last published tip;
// none when it carries nothing more, when the session was never published,
// and, without looking, while the application is offline. Fails when the
// session cannot be published at all (no branch name, no clone URL...) with
// the publish errors, and with internal "external commit check failed: {}"
// when origin cannot be read.
Result<std::optional<substrate::publish::ExternalBranchState>> check_session_external_commits(
    app::AppState& state, std::string_view session_id);

}  // namespace quaverlin::base_update
