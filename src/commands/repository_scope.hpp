#pragma once
// Where clients may point a command's `path`: the folder of a registered
// project or a place the application keeps repositories in (session
// worktrees, bare repositories). Any other folder is refused, so a client
// cannot have the application run git in an arbitrary folder of the machine.

#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::commands {

// The folders a client's `path` may lie in, canonical: the folder of every
// project the project list shows, and the worktree and bare-repository
// folders of the home folder. Kept in memory and read again once a project
// row is added, removed or changed.
Result<std::vector<std::filesystem::path>> repository_roots(app::AppState& state);

// The canonical form of `path` (symbolic links resolved, ".." applied) when it
// is one of `roots` or lies inside one; else the git error "Access denied:
// path is outside repository".
Result<std::string> confine_path(const std::string& path, const std::vector<std::filesystem::path>& roots);

// Both steps for one command.
Result<std::string> confine_repository_path(app::AppState& state, const std::string& path);

}  // namespace quaverlin::commands
