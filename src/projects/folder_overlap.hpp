#pragma once
// A project's folder is removed whole when the project goes with its files,
// so it may never share a folder with anything else the program keeps: no
// other project's folder, no session worktree, none of the program's own
// folders. Every way a project gets a folder (clone, import, a new project,
// create_project, update_project) asks here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

struct FolderOverlapOptions {
  // The project being moved: its own folder does not count.
  std::optional<std::string> project_id;
  // A project stored at exactly this folder does not count: the caller
  // answers with that project (a clone or import of it again).
  bool same_project_folder_ok = false;
};

// Refuses `folder` (compared with links resolved, whether it exists yet or
// not) when it is, lies inside or holds: a stored project's folder, the
// session worktrees' folder, the data folder; or when it is or holds the
// program's home folder or the clone folder, or lies inside the home folder
// other than below the clone folder.
Result<void> check_folder_overlap(app::AppState& state, const std::filesystem::path& folder,
                                  const FolderOverlapOptions& options = {});

// `check_project_folder` (a repository of its own, resolved), then the
// check above: a folder the user chose for create_project or update_project.
Result<std::filesystem::path> check_free_project_folder(app::AppState& state, std::string_view path,
                                                        const FolderOverlapOptions& options = {});

}  // namespace quaverlin::projects
