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
// branch that is behind and then takes its configuration in
// (take_in_origin_config). A refused push or a divergence emits
// "config:sync_failed" with `reverted` false: local configuration commits are
// never thrown away. Once a project whose failure was reported is in step
// with origin again (its push went through, or the branches are the same),
// "project:config_updated" says so, so that the failure shown is taken away.
// Effects owed by an earlier edit of the branch (owe_origin_config_effects)
// are run too, on the document the branch holds.
ConfigSyncOutcome sync_project_config(app::AppState& state, const std::filesystem::path& folder,
                                      const std::vector<std::string>& project_ids,
                                      const environment::ForgeTokenLookup& tokens);

// A save of the configuration of `project_id` whose commit did not reach
// origin (`error` says why): "config:sync_failed" is emitted at once, even for
// the failure told before (the save's "project:config_updated" took that one
// away), and kept as reported, so that the sync that later pushes the commit
// announces the configuration again and the failure shown goes.
void note_config_sync_failure(app::AppState& state, const std::string& project_id, const std::string& error);

// Another device's configuration `text`, come to the local configuration
// branch of the projects `project_ids` at `folder` (by this job or by a read
// that moved the branch, read_config_branch_file's `advanced`): each row's
// `web_app` mirrors it, a watched project's watcher starts again on its copy
// patterns, and "project:config_updated" is emitted for each. This device's
// stored files (a .env's secrets, kept nowhere else) and their copies in the
// worktrees stay, even of patterns it no longer lists: only a save of the
// user's here drops them. A text that does not read is reported
// ("config:sync_failed") and nothing of it is taken. The caller holds the
// configuration branch's turn.
void take_in_origin_config(app::AppState& state, const std::filesystem::path& folder,
                           const std::vector<std::string>& project_ids, const std::string& text);

// For a mover of the branch that has no application state at hand (an edit
// of the branch, config_branch_edit.hpp): its read took origin's
// configuration in at `folder`, and what take_in_origin_config does for it is
// still to be done. The next sync of the folder, or read of a project's
// configuration there, does it.
void owe_origin_config_effects(const std::filesystem::path& folder);
// Whether effects were owed at `folder` (the same folder under any
// spelling); they are owed no longer.
bool take_owed_origin_config_effects(const std::filesystem::path& folder);

}  // namespace quaverlin::projects
