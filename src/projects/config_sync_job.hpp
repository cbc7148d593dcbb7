#pragma once
// The background worker's configuration sync of one project group (projects
// sharing one repository folder): local configuration commits go to origin,
// origin's newer configuration comes to the local branch and into the rows.

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"

namespace quaverlin::projects {

enum class ConfigSyncOutcome {
  unchanged,       // both sides hold the same configuration
  pushed,          // local commits reached origin
  applied,         // origin's configuration was taken and announced
  push_refused,    // origin refused the local commits; reported, kept
  diverged,        // both sides have commits the other lacks; reported, kept
  unavailable,     // no repository, no origin copy, or unreadable text
};

// One cycle for the group at `folder`. Fetches origin's configuration branch,
// pushes a local branch that is ahead (never forced), fast-forwards a local
// branch that is behind and then mirrors `web_app` into each project's row,
// has the stored files and the watcher follow its copy patterns as a save
// here does, and emits "project:config_updated" for each. A refused push or a
// divergence emits "config:sync_failed" with `reverted` false: local
// configuration commits are never thrown away.
ConfigSyncOutcome sync_project_config(app::AppState& state, const std::filesystem::path& folder,
                                      const std::vector<std::string>& project_ids,
                                      const environment::ForgeTokenLookup& tokens);

}  // namespace quaverlin::projects
