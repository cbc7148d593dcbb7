#pragma once
// Keeping the system's own log folder out of a repository's status.

#include <filesystem>

namespace quaverlin::projects {

// Adds the line ".zorv/logs/" to the repository's info/exclude unless it is
// there. Best effort: a folder that is no repository, or a write that fails,
// is logged and left alone.
void ensure_zorv_logs_excluded(const std::filesystem::path& repository);

}  // namespace quaverlin::projects
