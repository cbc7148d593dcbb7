#pragma once
// Cloning a repository into the clone folder as a bare repository and
// registering it as a project.

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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

// The one cancellation request of the application: `cancel_clone` asks
// it, and every clone running then stops. One over the network stops at
// once, a silent remote's included; one from a folder on this machine stops
// at its next progress report. A clone that starts afterwards is not
// cancelled by it.
class CloneCancel {
 public:
  // For a clone that starts now: the token asks to stop once a Cancel comes.
  [[nodiscard]] std::stop_token start();
  void request();

 private:
  std::mutex mutex_;
  std::stop_source stop_;
};
CloneCancel& clone_cancel();

// The folder under which every project's bare repository lives.
std::filesystem::path project_repository_root(app::AppState& state);

// The bare repository folder of a project with this clone URL
// (`resolve_project_repo_path` under the root above), or the invalid
// operation that says which URLs are understood.
Result<std::filesystem::path> project_repository_folder(app::AppState& state, std::string_view clone_url);

// Refuses to take a repository folder that holds (`held`, its origin or its
// project's clone URL; none when unknown) another URL's repository.
Result<void> check_same_clone_url(const std::filesystem::path& folder, const std::optional<std::string>& held,
                                  std::string_view wanted);

// The folders made on the way to a target, deepest first, so a failure can
// take back the empty ones.
struct CreatedFolders {
  std::vector<std::filesystem::path> folders;
  void remove_empty() const;
};
Result<CreatedFolders> create_parent_folders(const std::filesystem::path& target);

// Clones into the clone URL's folder (`project_repository_folder`; a URL it
// cannot map is refused before anything is created) (bare, core.longpaths
// set), sending "clone:progress" events ("cloning" 0, "downloading" per
// transfer report, "complete" 100), gives an empty repository its first
// commit, writes the project row and sends "projects:created". A target that
// already holds a repository is registered (or its row returned) without any
// transfer.
Result<db::Project> clone_repository(app::AppState& state, const CloneRequest& request);

}  // namespace quaverlin::projects
