#pragma once
// The background worker's first job for a project group: the project's
// repository brought up to date with its remotes, the session refs with
// origin, and the outcome kept per project for the front end.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
// origin, then (with a clone URL) fetches and reconciles the session refs
// and, with a token, pushes this device's session and lifecycle refs.
// Never fails as a whole.
SubstrateSyncResult sync_project_substrate(const std::filesystem::path& folder,
                                           const environment::ForgeTokenLookup& tokens, bool has_token,
                                           const std::optional<std::string>& clone_url);

// The last sync outcome of each project since start-up (never persisted).
class FetchStatusMap {
 public:
  // Stores `error` for each project and sends "substrate:project_fetch_status"
  // for each whose outcome changed (a new error, another error text, or a
  // recovery). Answers the ids that changed.
  std::vector<std::string> record(app::AppState& state, const std::vector<std::string>& project_ids,
                                  const std::filesystem::path& folder, const std::optional<std::string>& error);
  [[nodiscard]] std::map<std::string, std::optional<std::string>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> errors_;
};

// The application's one map, until the application state holds it.
FetchStatusMap& project_fetch_status();

}  // namespace quaverlin::projects
