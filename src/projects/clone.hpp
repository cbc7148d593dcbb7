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
  // The client's name for this clone, which its Cancel names.
  std::optional<std::string> clone_id;
};

// Refuses a name that is empty, "." or "..", or holds "/", "\\" or NUL:
// each level of a folder under the clone folder is one plain name.
Result<void> check_folder_name(std::string_view what, std::string_view name);

// The Cancels of the clones running. A clone runs from the moment
// `clone_repository` begins, so a Cancel while it still prepares (renews its
// account, makes its folders) stops it before its transfer. `cancel_clone`
// with a clone's id stops that clone only (one not begun yet is stopped as
// it begins); without an id it stops every clone running then, and none
// that begins afterwards. One over the network stops at once, a silent
// remote's included; one from a folder on this machine at its next progress
// report.
class CloneCancels {
 public:
  // One clone's Cancel, for as long as it runs.
  class Running {
   public:
    Running(CloneCancels& all, std::optional<std::string> id);
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();
    [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }

   private:
    friend class CloneCancels;
    CloneCancels& all_;
    std::optional<std::string> id_;
    std::stop_source stop_;
  };

  void request(const std::optional<std::string>& id = std::nullopt);

 private:
  std::mutex mutex_;
  std::vector<Running*> running_;
  // Ids cancelled before their clone began; the oldest go first.
  std::vector<std::string> cancelled_early_;
};
CloneCancels& clone_cancels();

// The folder under which every project's bare repository lives.
std::filesystem::path project_repository_root(app::AppState& state);

// The bare repository folder of a project with this clone URL
// (`resolve_project_repo_path` under the root above), or the invalid
// operation that says which URLs are understood.
Result<std::filesystem::path> project_repository_folder(app::AppState& state, std::string_view clone_url);

// Refuses to take a repository folder that holds (`held`, its origin or its
// project's clone URL; none when unknown) another repository than `wanted`
// names, the two compared by `same_repository_url`. One of the same owner
// and name on another host is refused naming both hosts. The refusal's text
// starts with `refused`.
Result<void> check_same_clone_url(const std::filesystem::path& folder, const std::optional<std::string>& held,
                                  std::string_view wanted, std::string_view refused = "Clone failed");

// Refuses a clone URL that names a repository on this machine with a work
// tree (a checkout): no push into it is taken, so no session could ever be
// published to it. The text starts with `refused` and ends with `then`
// (what to do with the bare repository it tells how to make). A URL of a
// host, or a folder that does not open as a repository, passes.
Result<void> check_local_origin_is_bare(std::string_view clone_url, std::string_view refused,
                                        std::string_view then);

// The folders made on the way to a target, deepest first, so a failure can
// take back the empty ones.
struct CreatedFolders {
  std::vector<std::filesystem::path> folders;
  void remove_empty() const;
};
Result<CreatedFolders> create_parent_folders(const std::filesystem::path& target);

// Clones into the clone URL's folder (`project_repository_folder`; a URL it
// cannot map, or a checkout on this machine (`check_local_origin_is_bare`),
// is refused before anything is created) (bare, core.longpaths
// set), sending "clone:progress" events ("cloning" 0, "downloading" per
// transfer report, "complete" 100), gives an empty repository its first
// commit, writes the project row and sends "projects:created". The row's
// clone URL is the URL without its user information; the repository's
// origin keeps it whole. A target that
// already holds a repository is registered (or its row returned) without any
// transfer; a clone or import of the same target under way is waited for
// (`wait_for_folder_registration`), and its row returned. A target that would share a folder with another project or with
// the program's own folders (`check_folder_overlap`) is refused first.
Result<db::Project> clone_repository(app::AppState& state, const CloneRequest& request);

}  // namespace quaverlin::projects
