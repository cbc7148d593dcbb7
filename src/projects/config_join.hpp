#pragma once
// Joining two edits of a project's configuration made from one earlier
// document, record by record: what each side changed is kept, and a place
// both changed differently is a conflict, never settled for one side.

#include <optional>

#include "project_config/project_config.hpp"

namespace quaverlin::projects {

// `ours` with the edits `theirs` made since `base`. Lists are joined by
// their entries' keys (a command by name and type, a copy pattern by its
// pattern, a server recommendation by registry name): an entry one side
// added, removed or changed and the other left as it was follows that
// side; additions of theirs come after ours. Any other value follows the
// side that changed it. None when both sides changed the same value or
// entry differently (one removed what the other changed, say).
std::optional<project_config::ProjectConfig> join_project_configs(const project_config::ProjectConfig& base,
                                                                  const project_config::ProjectConfig& theirs,
                                                                  const project_config::ProjectConfig& ours);

}  // namespace quaverlin::projects
