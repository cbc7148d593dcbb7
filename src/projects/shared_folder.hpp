#pragma once
// Whether a project's folder is its own: a row stored before folders were
// checked, or spelled through a link, may name the same folder as another
// project's. Removing such a folder would take the other's repository.

#include <optional>
#include <string>

#include "db/pool.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// The first other project whose folder is `project`'s folder or holds it
// (links resolved): removing the folder would take that one's repository or
// part of it. None when the folder is its own.
Result<std::optional<db::Project>> project_sharing_folder(const db::Pool& pool, const db::Project& project);

// Whether `project`'s folder may go with it: no other project shares it
// (nor may the look fail). When it may not, the log says why it stays.
bool folder_is_own(const db::Pool& pool, const db::Project& project);

}  // namespace quaverlin::projects
