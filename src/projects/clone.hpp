#pragma once
// Cloning a repository into the clone folder as a bare repository and
// registering it as a project.

#include <atomic>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

struct CloneRequest {
  std::string clone_url;
  std::string owner;
  std::string repo_name;
  std::optional<std::string> token_id;
};

// Refuses a name that is empty, "." or "..", or holds "/", "\\" or NUL:
// each level of a folder under the clone folder is one plain name.
Result<void> check_folder_name(std::string_view what, std::string_view name);

// The one cancellation request of the application: set by `cancel_clone`,
// cleared when a transfer starts, read during and after it.
std::atomic<bool>& clone_cancel_requested();

// Clones into <clone_directory>/<owner>/<repo_name> (bare, core.longpaths
// set), sending "clone:progress" events ("cloning" 0, "downloading" per
// transfer report, "complete" 100), gives an empty repository its first
// commit, writes the project row and sends "projects:created". A target that
// already holds a repository is registered (or its row returned) without any
// transfer.
Result<db::Project> clone_repository(app::AppState& state, const CloneRequest& request);

}  // namespace quaverlin::projects
