#pragma once
// The background worker's first job for a project group: the project's
// repository brought up to date with its remotes, the session refs with
// origin, and the outcome kept per project for the front end.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"

namespace quaverlin::projects {

struct SubstrateSyncResult {
  bool remotes_fetched = false;
  std::optional<std::string> error;  // the substrate part's failure
};

// Blocking. Fetches every remote of the repository at `folder`, brings its
// base branches in step, fast-forwards local branches strictly behind
// origin, then (with a clone URL) fetches and reconciles the session refs,
// sweeps work-in-progress captures whose base left every session line (also
// after a failed fetch) and, after a good fetch and with a token, pushes this
// device's session and lifecycle refs. The project's folder is the bare
// repository that holds its sessions. Never fails as a whole. The fetch of
// the repository's remotes takes as long as it needs; the session refs'
// network work after it ends by `kSubstrateSyncDeadline`. All of it ends
// soon after `stop` asks (shutdown): what it did not deliver waits for the
// next sync.
inline constexpr std::chrono::minutes kSubstrateSyncDeadline{5};
SubstrateSyncResult sync_project_substrate(const std::filesystem::path& folder,
                                           const environment::ForgeTokenLookup& tokens, bool has_token,
                                           const std::optional<std::string>& clone_url, std::stop_token stop = {});

// Stores `error` as the fetch status of each project (the application
// state's map, read by `list_project_fetch_status`) and sends
// "substrate:project_fetch_status" for each whose outcome changed (a new
// error, another error text, or a recovery), after the map is updated.
// Answers the ids that changed, in order.
std::vector<std::string> record_fetch_status(app::AppState& state, const std::vector<std::string>& project_ids,
                                             const std::filesystem::path& folder,
                                             const std::optional<std::string>& error);

}  // namespace quaverlin::projects
