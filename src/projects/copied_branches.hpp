#pragma once
// A project's bare repository copied from a folder on this machine: the
// folder's branches as the project's own, as git's own bare clone files them.

#include <filesystem>

#include "error/app_error.hpp"

namespace quaverlin::projects {

// The git library's bare clone files the source's branches as origin's
// remote-tracking branches ("refs/remotes/origin/<b>"), only HEAD's branch as
// a branch of the copy. Once origin is the folder's own origin, they would
// pass the folder's unpushed tips off as origin's, and its local-only
// branches as branches origin has. Each becomes the copy's branch of the same
// name instead (one that exists is kept), and every remote-tracking ref the
// copy took goes; the configuration branch is not taken: the project's
// comes from origin.
Result<void> adopt_copied_branches(const std::filesystem::path& bare);

}  // namespace quaverlin::projects
