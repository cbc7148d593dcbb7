#pragma once
// Turning a folder that holds a work tree into a bare repository in place.

#include <filesystem>

#include "error/app_error.hpp"

namespace quaverlin::environment {

// Moves the entries of <folder>/.git up into the folder, deletes the work
// tree's committed files (and the folders they leave empty) and sets
// core.bare. A folder whose .git is not a folder (a linked worktree, or
// already bare) is left as it is. A work tree with uncommitted or untracked
// changes is refused: converting deletes the work tree, and those changes
// exist nowhere else. Ignored files (a .env, local settings, build output)
// stay where they are; when one would meet an entry of the repository's own
// at the top level (an ignored "logs" folder) the conversion is refused,
// naming them, before anything changes.
Result<void> convert_to_bare_repository(const std::filesystem::path& folder);

}  // namespace quaverlin::environment
