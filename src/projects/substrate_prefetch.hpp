#pragma once
// Before a session's substrate metadata is rewritten on this device, what
// other devices pushed to origin is brought in first, so that the rewrite
// builds on it instead of diverging from it.

#include <string_view>

#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// Fetches the substrate refs of `project`'s repository from its clone URL
// with `tokens` (the project's credentials, or the failure to read them).
// Best effort: nothing happens without a clone URL, and a failure is only
// logged as a warning headed by `label`.
void prefetch_session_substrate_refs(const db::Project& project, std::string_view label,
                                     const Result<environment::ForgeTokenLookup>& tokens);

}  // namespace quaverlin::projects
