#pragma once
// Removing a project, optionally archiving and deleting its folder first.

#include <filesystem>
#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// The folder that receives archives of deleted projects: `archives` beside
// the clone folder (inside it when it has no parent).
std::filesystem::path archives_folder(const std::filesystem::path& clone_directory);

// What ends with the project's sessions, done by the caller (the sessions
// are not this module's to end).
struct SessionTeardown {
  // Ends what the sessions run and takes them out of the registry; their
  // worktrees stay.
  std::function<void(const db::Project&)> end_sessions;
  // Removes their worktrees: only with the project's files.
  std::function<void(const db::Project&)> remove_worktrees;
  // Removes what they left in the data folder (recordings, terminal
  // histories, pasted images): once the rows are gone, with or without the
  // project's files.
  std::function<void(const db::Project&)> remove_session_files;
};

// Whether the program made `folder` and may remove it: it lies below the
// clone folder or the home folder's "repos" (links resolved) and has no work
// tree (a bare repository, or what is left of one). Any other folder a
// project row may name (the user's own checkout or bare repository, given
// with create_project or update_project) is the user's.
[[nodiscard]] bool folder_made_by_program(app::AppState& state, const std::filesystem::path& folder);

// Deletes the project's rows in one transaction and sends
// "projects:deleted". Before that, in this order: what can refuse is asked
// (the archive's place and file, whether every agent's file can take the
// project's MCP servers out), the sessions end, with `delete_files` the folder
// is archived as <archives>/<name>-<local time>.tar.gz, the MCP servers are
// taken out of the agents, and with `delete_files` the worktrees and the
// folder are removed; the sessions' files go once the rows have. Only a
// folder the program made (`folder_made_by_program`) that no other project
// names is archived and removed: any other stays as it is, and only the
// rows and the worktrees go. A refusal
// leaves the worktrees, the folder, the sessions' files and the rows (and
// removes the archive made for it); one told before the sessions end leaves
// them running too.
Result<void> delete_project_with_cleanup(app::AppState& state, const std::string& project_id, bool delete_files,
                                         const SessionTeardown& teardown = {});

}  // namespace quaverlin::projects
